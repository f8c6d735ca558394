// Look-up tables for the characters most text is made of, read from ICU's
// own GB18030 converter: converting one of them costs a table look-up
// instead of a walk through ICU's state machine and its UTF-16 pivot. What a
// table does not hold goes to ICU, so results stay ICU's. The tables are
// filled a row at a time, when a character of that row is first converted,
// so a short message pays for a few rows rather than for all of Unicode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace quibo::convert {

// Up to three UTF-8 bytes and their count; a count of 0 means "not held".
// Four bytes in all, so a writer can store it whole and step on by `length`.
struct Utf8Form {
  char bytes[3];
  std::uint8_t length;
};

// Up to four GB18030 bytes, their count implied by the bytes themselves.
struct Gb18030Form {
  unsigned char bytes[4];
  // 1 below 0x80, 4 when the second byte is a digit, otherwise 2.
  [[nodiscard]] int Length() const {
    return bytes[0] < 0x80 ? 1 : (bytes[1] >= 0x30 && bytes[1] <= 0x39 ? 4 : 2);
  }
  // False for the characters the table leaves to ICU.
  [[nodiscard]] bool Held() const { return bytes[0] != 0xFF; }
};

class CharsetTables {
 public:
  // The process's tables, or nullptr when ICU cannot fill them; ASCII is
  // known to map to itself both ways whenever they exist. Safe from any thread.
  [[nodiscard]] static CharsetTables* Get();

  // The UTF-8 forms of the two-byte GB18030 sequences lead, trail for trail
  // 0x40..0xFE, indexed by trail - 0x40 (lead 0x81..0xFE): "not held" unless
  // ICU reads the pair alone as one character of the Basic Multilingual Plane.
  [[nodiscard]] const Utf8Form* PairsOfLead(unsigned lead) {
    const Utf8Form* row = leadRows_[lead - 0x81].load(std::memory_order_acquire);
    return row != nullptr ? row : FillLead(lead);
  }
  // The GB18030 forms of the BMP characters whose high byte is `high`,
  // indexed by the low byte.
  [[nodiscard]] const Gb18030Form* BmpRow(unsigned high) {
    const Gb18030Form* row = bmpRows_[high].load(std::memory_order_acquire);
    return row != nullptr ? row : FillBmpRow(high);
  }

  static constexpr unsigned kTrails = 0xFF - 0x40;

 private:
  [[nodiscard]] bool Open();
  const Utf8Form* FillLead(unsigned lead);
  const Gb18030Form* FillBmpRow(unsigned high);

  std::array<std::atomic<const Utf8Form*>, 0xFE - 0x81 + 1> leadRows_{};
  std::array<std::atomic<const Gb18030Form*>, 0x100> bmpRows_{};
  Mutex filling_;  // one filler at a time: the converter keeps state between calls
  // The skipping GB18030 UConverter the rows are read with.
  std::shared_ptr<void> converter_ QUIBO_GUARDED_BY(filling_);
  std::vector<std::unique_ptr<Utf8Form[]>> leadStore_ QUIBO_GUARDED_BY(filling_);
  std::vector<std::unique_ptr<Gb18030Form[]>> bmpStore_ QUIBO_GUARDED_BY(filling_);
};

}  // namespace quibo::convert
