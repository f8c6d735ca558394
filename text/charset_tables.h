// Look-up tables for the characters most text is made of, read once per
// process from ICU's own GB18030 converter: converting one of them costs a
// table look-up instead of a walk through ICU's state machine and its UTF-16
// pivot. What a table does not hold goes to ICU, so results stay ICU's.
#pragma once

#include <cstdint>
#include <vector>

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
  // The process's tables, or nullptr when ICU could not fill them; ASCII is
  // known to map to itself both ways whenever they exist.
  [[nodiscard]] static const CharsetTables* Get();

  // The UTF-8 form of the two-byte GB18030 sequence lead, trail (lead
  // 0x81..0xFE, trail 0x40..0xFE): "not held" unless ICU reads the pair
  // alone as one character of the Basic Multilingual Plane.
  [[nodiscard]] const Utf8Form& PairToUtf8(unsigned lead, unsigned trail) const {
    return pairs_[(lead - 0x81) * kTrails + (trail - 0x40)];
  }
  // The GB18030 form of a character of the Basic Multilingual Plane.
  [[nodiscard]] const Gb18030Form& FromBmp(char32_t c) const { return bmp_[c]; }

 private:
  static constexpr unsigned kTrails = 0xFF - 0x40;
  [[nodiscard]] bool Fill();

  std::vector<Utf8Form> pairs_;
  std::vector<Gb18030Form> bmp_;
};

}  // namespace quibo::convert
