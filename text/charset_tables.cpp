#include "text/charset_tables.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <memory>
#include <string>

namespace quibo::convert {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// A GB18030 converter that drops what it cannot convert, so a gap in the
// output marks a sequence the tables must leave to ICU.
std::unique_ptr<UConverter, ConverterCloser> OpenSkipping() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> c(ucnv_open("GB18030", &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return c;
}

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

// Every two-byte sequence read in one call; `offsets` ties each unit to the
// byte it came from. A pair is held when exactly one unit starts at its lead
// and none at its trail (ICU reads an illegal trail again on its own).
bool FillPairs(UConverter* gb, std::vector<Utf8Form>& pairs, unsigned trails) {
  std::string all;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail < 0x40 + trails; ++trail) {
      all.push_back(static_cast<char>(lead));
      all.push_back(static_cast<char>(trail));
    }
  }
  std::u16string units(all.size(), u'\0');
  std::vector<int32_t> offsets(all.size());
  UChar* dst = units.data();
  const char* src = all.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(gb, &dst, units.data() + units.size(), &src, all.data() + all.size(),
                 offsets.data(), true, &status);
  if (U_FAILURE(status)) return false;
  const std::size_t count = static_cast<std::size_t>(dst - units.data());
  std::vector<int> unitsOfPair(pairs.size(), 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t pair = static_cast<std::size_t>(offsets[k]) / 2;
    const bool atLead = offsets[k] % 2 == 0;
    unitsOfPair[pair] += atLead && !U16_IS_SURROGATE(units[k]) ? 1 : 2;
    if (atLead) pairs[pair] = Utf8Of(units[k]);
  }
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (unitsOfPair[p] != 1) pairs[p] = Utf8Form{};
  }
  return true;
}

// Every BMP character but the surrogates written in one call, with offsets
// as above; a character is held when its bytes have the length they imply.
bool FillBmp(UConverter* gb, std::vector<Gb18030Form>& bmp) {
  std::u16string all;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (!U16_IS_SURROGATE(c)) all.push_back(static_cast<char16_t>(c));
  }
  std::string bytes(all.size() * 4, '\0');
  std::vector<int32_t> offsets(bytes.size());
  char* dst = bytes.data();
  const UChar* src = all.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_fromUnicode(gb, &dst, bytes.data() + bytes.size(), &src, all.data() + all.size(),
                   offsets.data(), true, &status);
  if (U_FAILURE(status)) return false;
  const std::size_t count = static_cast<std::size_t>(dst - bytes.data());
  std::vector<int> lengths(0x10000, 0);
  for (std::size_t k = 0; k < count; ++k) {
    const char16_t c = all[static_cast<std::size_t>(offsets[k])];
    if (lengths[c] < 4) bmp[c].bytes[lengths[c]] = static_cast<unsigned char>(bytes[k]);
    ++lengths[c];
  }
  for (std::size_t c = 0; c < bmp.size(); ++c) {
    if (lengths[c] == 0 || lengths[c] != bmp[c].Length()) bmp[c] = Gb18030Form{{0xFF, 0, 0, 0}};
  }
  return true;
}

// The converters copy ASCII without looking it up, so it must map to itself
// both ways.
bool AsciiMapsToItself(UConverter* gb, const std::vector<Gb18030Form>& bmp) {
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  std::u16string units(ascii.size() + 1, u'\0');
  UChar* dst = units.data();
  const char* src = ascii.data();
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetToUnicode(gb);
  ucnv_toUnicode(gb, &dst, units.data() + units.size(), &src, ascii.data() + ascii.size(), nullptr,
                 true, &status);
  if (U_FAILURE(status) || dst != units.data() + ascii.size()) return false;
  for (char16_t c = 0; c < 0x80; ++c) {
    const Gb18030Form& f = bmp[c];
    if (units[c] != c || !f.Held() || f.Length() != 1 || f.bytes[0] != c) return false;
  }
  return true;
}

}  // namespace

const CharsetTables* CharsetTables::Get() {
  static const std::unique_ptr<CharsetTables> tables = [] {
    auto t = std::make_unique<CharsetTables>();
    if (!t->Fill()) t.reset();
    return t;
  }();
  return tables.get();
}

bool CharsetTables::Fill() {
  const auto gb = OpenSkipping();
  if (gb == nullptr) return false;
  pairs_.assign((0xFE - 0x81 + 1) * kTrails, Utf8Form{});
  bmp_.assign(0x10000, Gb18030Form{{0xFF, 0, 0, 0}});
  if (!FillPairs(gb.get(), pairs_, kTrails) || !FillBmp(gb.get(), bmp_)) return false;
  return AsciiMapsToItself(gb.get(), bmp_);
}

}  // namespace quibo::convert
