// Hexadecimal digits: the one table the encoders, escapers and id makers use.
// Header-only, for tables built at compile time.
#pragma once

namespace quibo {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Appends the two digits of `byte`, taken from `digits` (one of the tables
// above). AppendHexByte(out, 0x1B, kLowerHexDigits) appends "1b".
template <typename String>
constexpr void AppendHexByte(String& out, unsigned char byte, const char* digits) {
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace quibo
