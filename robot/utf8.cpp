/*
 * Converts between UTF-8 bytes and code points and gives the folding, trimming and character-class
 * tests that matching uses. DecodeUtf8 lets WellFormedUtf8Length judge each non-ASCII sequence,
 * then builds the code point from the lead's payload bits and six bits from each continuation
 * byte. EncodeUtf8 writes one to four bytes for each code point. FoldForMatching maps each code
 * point to exactly one other, so folded positions line up with the original.
 */
#include "robot/utf8.h"

#include "text/ascii.h"
#include "text/utf8_lead.h"

namespace quibo::robot {
namespace {

// Stands for each invalid byte when decoding and each value that cannot be encoded when encoding.
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

DecodedText DecodeUtf8(std::string_view bytes) {
  DecodedText out;
  // The result never has more code points than the input has bytes.
  out.chars.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.chars.push_back(b);
      ++i;
      continue;
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not
    // well-formed.
    const int length = static_cast<int>(WellFormedUtf8Length(bytes.substr(i)));
    // Each bad byte gives one U+FFFD and moves on by one byte, so the next byte is tried as a new
    // start; two stray continuation bytes give two replacements.
    if (length == 0) {
      out.chars.push_back(kReplacement);
      out.valid = false;
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits. For 你 (E4 BD A0) the length is 3 and the mask is
    // 0x0F, so c starts at 4. Then (4<<6)|0x3D = 0x13D, and (0x13D<<6)|0x20 = 0x4F60.
    char32_t c = b & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    out.chars.push_back(c);
    i += length;
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    // Surrogates and values past U+10FFFF are written as U+FFFD, so strict DecodeUtf8 accepts
    // every sequence this writes.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Lowering runs after the mappings, so full-width letters end up lowered too: U+FF21 maps to 'A'
// (0x41) and then to 'a'.
std::u32string FoldForMatching(std::u32string_view chars) {
  std::u32string out(chars);
  for (char32_t& c : out) {
    if (c >= 0xFF01 && c <= 0xFF5E) {
      c = c - 0xFF01 + 0x21;  // the full-width form of an ASCII character
    } else if (c == 0x3000) {
      c = U' ';
    } else if (c == U'×') {
      c = U'*';
    } else if (c == U'÷') {
      c = U'/';
    } else if (c == 0x2212) {
      c = U'-';
    } else if (c == 0x2018 || c == 0x2019) {
      c = U'\'';
    }
    // Only code points below 0x80 are lowered; all others pass unchanged.
    if (c < 0x80) c = static_cast<unsigned char>(AsciiToLower(static_cast<char>(c)));
  }
  return out;
}

// The result is a view into the caller's storage and keeps interior blanks, so "how are you" stays
// one key.
std::u32string_view TrimWhiteSpace(std::u32string_view chars) {
  auto blank = [](char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n' || c == U'\v' || c == U'\f' ||
           c == 0x3000;
  };
  while (!chars.empty() && blank(chars.front())) chars.remove_prefix(1);
  while (!chars.empty() && blank(chars.back())) chars.remove_suffix(1);
  return chars;
}

// ContainsKey uses this as its word-boundary test. Upper case is accepted too, although folded
// text holds only lower-case ASCII letters.
bool IsAsciiAlnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool IsCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace quibo::robot
