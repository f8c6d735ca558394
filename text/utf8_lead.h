// Well-formed UTF-8, by its lead bytes: the one table the decoders, the
// escapers and the settling of streamed text all read. Header-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace quibo {

// What a lead byte allows: the length of its sequence and the range of the
// sequence's second byte (the others are 0x80..0xBF), as the table of
// well-formed byte sequences has them, so that overlong forms, surrogates and
// values past U+10FFFF are ill-formed. Length 0: the byte leads nothing.
struct Utf8Lead {
  int length;
  unsigned char low, high;
};

[[nodiscard]] constexpr Utf8Lead Utf8LeadOf(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The length of the well-formed sequence at the start of `text`; 0 when it
// starts none (or is empty). WellFormedUtf8Length("\xE4\xBD\xA0!") == 3.
[[nodiscard]] constexpr std::size_t WellFormedUtf8Length(std::string_view text) {
  if (text.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Utf8Lead lead = Utf8LeadOf(at(0));
  const auto length = static_cast<std::size_t>(lead.length);
  if (length == 0 || text.size() < length) return 0;
  if (length > 1 && (at(1) < lead.low || at(1) > lead.high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace quibo
