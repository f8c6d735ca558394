// Byte buffers written out in tests: BytesOf({0xE4, 0xBD, 0xA0}) or
// BytesOf("a\0b") for bytes that a string literal shows better.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "text/types.h"

namespace quibo::test {

[[nodiscard]] inline Bytes BytesOf(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

[[nodiscard]] inline Bytes BytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace quibo::test
