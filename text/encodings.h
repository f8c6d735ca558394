// Conversions between quibo's GBK text (realised as GB18030, so nothing
// a user types is lost), UTF-16LE and UTF-8. Code pages:
// 0 (the program's own code page, GB18030 here), 936 (GBK, GB18030 here) and
// 65001 (UTF-8). Invalid input never stops a routine; ICU's substitution
// stands in for what cannot be converted.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "text/types.h"

namespace quibo {

inline constexpr int kCodePageSystem = 0;
inline constexpr int kCodePageGbk = 936;
inline constexpr int kCodePageUtf8 = 65001;

// UTF-16LE units of `text` read in `codePage` (65001 when not given; given as
// 0 it means code page 0), with a terminating zero unit and, where the text
// yields fewer units than its reading in code page 0, zero units up to that
// count. Empty text: empty Bytes.
[[nodiscard]] Bytes MultiByteToUtf16(const Text& text, std::optional<int> codePage = std::nullopt);

// The units up to the first zero unit (an odd trailing byte ignored) written
// in `codePage` (0 when not given).
[[nodiscard]] Text Utf16ToMultiByte(const Bytes& units, std::optional<int> codePage = std::nullopt);

[[nodiscard]] Text GbkToUtf8(const Text& gbk);
[[nodiscard]] Text Utf8ToGbk(const Text& utf8);

// UTF-8 bytes of known length (zero bytes included) as UTF-16LE units, with
// no terminator. E4 BD A0 -> 60 4F.
[[nodiscard]] Bytes Utf8BytesToUtf16(const Bytes& utf8);
// UTF-8 bytes as GBK bytes, a base character followed by combining marks
// composed where a precomposed character exists. Zero bytes stay zero bytes.
[[nodiscard]] Bytes Utf8BytesToGbk(const Bytes& utf8);

// For UTF-8 that arrives in pieces: how many leading bytes of `utf8` convert
// the same way whatever bytes follow them, by Utf8ToGbk (all but a sequence
// still unfinished at the end) or, `composing`, by Utf8BytesToGbk (also
// holding back the last character that is no combining mark and the marks
// after it). Utf8SettledLength("a\xE4\xBD", false) == 1.
[[nodiscard]] std::size_t Utf8SettledLength(std::string_view utf8, bool composing);
}  // namespace quibo
