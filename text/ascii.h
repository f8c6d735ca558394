// ASCII-only character tests and case folding: bytes of 0x80 and above (GBK
// lead and trail bytes, UTF-8 sequences) are never changed or matched, so
// these are safe on any of quibo's encodings. Header-only: they are also
// used to build tables at compile time.
#pragma once

#include <cstddef>
#include <string_view>

namespace quibo {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged. AsciiToLower('Q') == 'q'.
[[nodiscard]] constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// 'a'..'z' to 'A'..'Z'; every other byte unchanged. AsciiToUpper('q') == 'Q'.
[[nodiscard]] constexpr char AsciiToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of ASCII letters.
// EqualsIgnoringAsciiCase("Content-Length", "content-length") == true.
[[nodiscard]] constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// `text` begins with `prefix`, but for the case of ASCII letters.
[[nodiscard]] constexpr bool StartsWithIgnoringAsciiCase(std::string_view text,
                                                         std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Without the spaces and tabs at its ends, as HTTP reads the white space
// around a header value or a cookie pair; a CR stays.
// TrimSpacesAndTabs(" \tsid=1 \t") == "sid=1".
[[nodiscard]] constexpr std::string_view TrimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A line of a text file without the spaces and tabs at its ends, nor the
// CR before its LF that files written on some systems keep.
// TrimLineBlanks(" \tkey = v \r") == "key = v".
[[nodiscard]] constexpr std::string_view TrimLineBlanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// Space, tab, line feed, vertical tab, form feed or carriage return: the
// bytes C's isspace takes in its default locale.
[[nodiscard]] constexpr bool IsAsciiWhitespace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Without ASCII white space at its ends, as a value pasted from elsewhere
// (an environment variable set from a file) arrives.
// TrimAsciiWhitespace(" sk-1\r\n") == "sk-1".
[[nodiscard]] constexpr std::string_view TrimAsciiWhitespace(std::string_view text) {
  while (!text.empty() && IsAsciiWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Holds a byte below 0x20 or 0x7F: text that could split a header or a log
// line. HasAsciiControlBytes("a\r\nb") == true.
[[nodiscard]] constexpr bool HasAsciiControlBytes(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace quibo
