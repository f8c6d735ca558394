#include "text/charset_tables.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <string>

namespace quibo::convert {
namespace {

Utf8Form Utf8Of(char16_t u) {
  Utf8Form f{};
  if (u < 0x80) {
    f.bytes[0] = static_cast<char>(u);
    f.length = 1;
  } else if (u < 0x800) {
    f.bytes[0] = static_cast<char>(0xC0 | (u >> 6));
    f.bytes[1] = static_cast<char>(0x80 | (u & 0x3F));
    f.length = 2;
  } else {
    f.bytes[0] = static_cast<char>(0xE0 | (u >> 12));
    f.bytes[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    f.bytes[2] = static_cast<char>(0x80 | (u & 0x3F));
    f.length = 3;
  }
  return f;
}

// The pairs of one lead byte read in one call; `offsets` ties each unit to
// the byte it came from. A pair is held when exactly one unit starts at its
// lead and none at its trail (ICU reads an illegal trail again on its own).
void ReadPairs(UConverter* gb, unsigned lead, Utf8Form* row) {
  std::string pairs;
  for (unsigned trail = 0x40; trail < 0x40 + CharsetTables::kTrails; ++trail) {
    pairs.push_back(static_cast<char>(lead));
    pairs.push_back(static_cast<char>(trail));
  }
  std::u16string units(pairs.size(), u'\0');
  std::vector<int32_t> offsets(pairs.size());
  UChar* dst = units.data();
  const char* src = pairs.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetToUnicode(gb);
  ucnv_toUnicode(gb, &dst, units.data() + units.size(), &src, pairs.data() + pairs.size(),
                 offsets.data(), true, &status);
  if (U_FAILURE(status)) return;
  const std::size_t count = static_cast<std::size_t>(dst - units.data());
  int unitsOfPair[CharsetTables::kTrails] = {};
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t pair = static_cast<std::size_t>(offsets[k]) / 2;
    const bool atLead = offsets[k] % 2 == 0;
    unitsOfPair[pair] += atLead && !U16_IS_SURROGATE(units[k]) ? 1 : 2;
    if (atLead) row[pair] = Utf8Of(units[k]);
  }
  for (std::size_t p = 0; p < CharsetTables::kTrails; ++p) {
    if (unitsOfPair[p] != 1) row[p] = Utf8Form{};
  }
}

// The 256 characters high * 256 + low written in one call, with offsets as
// above; a character is held when its bytes have the length they imply.
void WriteBmpRow(UConverter* gb, unsigned high, Gb18030Form* row) {
  for (unsigned low = 0; low < 0x100; ++low) row[low] = Gb18030Form{{0xFF, 0, 0, 0}};
  if (U16_IS_SURROGATE(high << 8)) return;
  std::u16string characters;
  for (unsigned low = 0; low < 0x100; ++low)
    characters.push_back(static_cast<char16_t>(high << 8 | low));
  std::string bytes(characters.size() * 4, '\0');
  std::vector<int32_t> offsets(bytes.size());
  char* dst = bytes.data();
  const UChar* src = characters.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(gb);
  ucnv_fromUnicode(gb, &dst, bytes.data() + bytes.size(), &src,
                   characters.data() + characters.size(), offsets.data(), true, &status);
  if (U_FAILURE(status)) return;
  const std::size_t count = static_cast<std::size_t>(dst - bytes.data());
  int lengths[0x100] = {};
  Gb18030Form forms[0x100] = {};
  for (std::size_t k = 0; k < count; ++k) {
    const auto low = static_cast<std::size_t>(offsets[k]);
    if (lengths[low] < 4) forms[low].bytes[lengths[low]] = static_cast<unsigned char>(bytes[k]);
    ++lengths[low];
  }
  for (unsigned low = 0; low < 0x100; ++low) {
    if (lengths[low] != 0 && lengths[low] == forms[low].Length()) row[low] = forms[low];
  }
}

// The converters copy ASCII without looking it up, so it must map to itself
// both ways.
bool AsciiMapsToItself(UConverter* gb) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  std::u16string units(ascii.size() + 1, u'\0');
  UChar* dst = units.data();
  const char* src = ascii.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(gb, &dst, units.data() + units.size(), &src, ascii.data() + ascii.size(), nullptr,
                 true, &status);
  if (U_FAILURE(status) || dst != units.data() + ascii.size()) return false;
  Gb18030Form row[0x100];
  WriteBmpRow(gb, 0, row);
  for (char16_t c = 0; c < 0x80; ++c) {
    if (units[c] != c || !row[c].Held() || row[c].Length() != 1 || row[c].bytes[0] != c) {
      return false;
    }
  }
  return true;
}

}  // namespace

CharsetTables* CharsetTables::Get() {
  static CharsetTables* const tables = [] {
    auto* t = new CharsetTables();  // lives as long as the process: threads may convert at exit
    if (t->Open()) return t;
    delete t;
    return static_cast<CharsetTables*>(nullptr);
  }();
  return tables;
}

// A GB18030 converter that drops what it cannot convert, so a gap in the
// output marks a sequence the tables must leave to ICU.
bool CharsetTables::Open() {
  MutexLock lock(filling_);  // uncontended: nothing else sees the tables yet
  UErrorCode status = U_ZERO_ERROR;
  UConverter* gb = ucnv_open("GB18030", &status);
  if (U_FAILURE(status)) return false;
  converter_.reset(gb, [](void* c) { ucnv_close(static_cast<UConverter*>(c)); });
  ucnv_setToUCallBack(gb, UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(gb, UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
  return U_SUCCESS(status) && AsciiMapsToItself(gb);
}

const Utf8Form* CharsetTables::FillLead(unsigned lead) {
  MutexLock lock(filling_);
  if (const Utf8Form* row = leadRows_[lead - 0x81].load(std::memory_order_acquire)) return row;
  auto row = std::make_unique<Utf8Form[]>(kTrails);
  ReadPairs(static_cast<UConverter*>(converter_.get()), lead, row.get());
  leadRows_[lead - 0x81].store(row.get(), std::memory_order_release);
  leadStore_.push_back(std::move(row));
  return leadStore_.back().get();
}

const Gb18030Form* CharsetTables::FillBmpRow(unsigned high) {
  MutexLock lock(filling_);
  if (const Gb18030Form* row = bmpRows_[high].load(std::memory_order_acquire)) return row;
  auto row = std::make_unique<Gb18030Form[]>(0x100);
  WriteBmpRow(static_cast<UConverter*>(converter_.get()), high, row.get());
  bmpRows_[high].store(row.get(), std::memory_order_release);
  bmpStore_.push_back(std::move(row));
  return bmpStore_.back().get();
}

}  // namespace quibo::convert
