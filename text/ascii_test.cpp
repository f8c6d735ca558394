/*
 * Checks the ASCII helpers against table rows and one loop over every byte value: case folding
 * moves only A–Z and a–z, case-blind equality and prefix tests compare other bytes exactly, the
 * two trimmers strip only their own blank bytes, and control detection flags bytes below 0x20 and
 * 0x7F.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quibo {
namespace {

TEST(Ascii, CaseFoldingTouchesAsciiLettersOnly) {
  // Every byte value: only the 26 letters of each case move, and by 0x20.
  for (int b = 0; b < 256; ++b) {
    // On a platform with signed char, bytes above 127 become negative here; the results are cast
    // back to unsigned char so they compare against 0..255.
    const char c = static_cast<char>(b);
    // For example, b = 0x5B ('[') is in neither range, so both functions must return it unchanged.
    const bool upper = b >= 0x41 && b <= 0x5A, lower = b >= 0x61 && b <= 0x7A;
    EXPECT_EQ(static_cast<unsigned char>(AsciiToLower(c)), upper ? b + 0x20 : b) << "byte " << b;
    EXPECT_EQ(static_cast<unsigned char>(AsciiToUpper(c)), lower ? b - 0x20 : b) << "byte " << b;
  }
}

TEST(Ascii, ComparisonsIgnoreTheCaseOfAsciiLettersAlone) {
  const struct {
    std::string a, b;
    // Whether `a` starts with `b`, ignoring case; the row with an empty `b` shows an empty prefix
    // always matches.
    bool equal, aStartsWithB;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true, true},
      {"Content-Length: 6", "content-length", false, true},
      {"abc", "abd", false, false},
      {"ab", "abc", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      // GBK 你 (C4 E3) against bytes that differ by 0x20: not letters, not folded.
      {"\xC4\xE3", "\xE4\xC3", false, false},
      {"[", "{", false, false},  // 0x5B and 0x7B differ by 0x20 but are no letters
  };
  // For example, "Content-Length: 6" starts with "content-length" but does not equal it.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(StartsWithIgnoringAsciiCase(c.a, c.b), c.aStartsWithB)
        << "'" << c.a << "' starts with '" << c.b << "'";
  }
}

TEST(Ascii, LineBlanksAreSpacesAndTabsAtTheEndsAndACrAtTheEnd) {
  const struct {
    std::string line, trimmed;
  } cases[] = {
      {" \tkey = v \r", "key = v"}, {"", ""},           {" \t\r", ""},
      {"\rkey", "\rkey"},           {"a\r b", "a\r b"}, {"\xA1\xA1x\xA1\xA1", "\xA1\xA1x\xA1\xA1"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimLineBlanks(c.line), c.trimmed) << c.line;
}

TEST(Ascii, HttpWhiteSpaceIsSpacesAndTabsAtTheEnds) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" \tsid=1 \t", "sid=1"}, {"", ""},       {" \t ", ""},
      {"a b", "a b"},           {"v\r", "v\r"}, {"\xA1\xA1x\xA1\xA1", "\xA1\xA1x\xA1\xA1"},
  };
  // Unlike TrimLineBlanks, a trailing CR stays here ("v\r").
  for (const auto& c : cases) EXPECT_EQ(TrimSpacesAndTabs(c.text), c.trimmed) << c.text;
}

TEST(Ascii, ControlBytesAreThoseBelowSpaceAndDelete) {
  const struct {
    std::string text;
    bool has;
  } cases[] = {
      {"plain text", false}, {"", false},    {"a\r\nb", true}, {std::string("a\0b", 3), true},
      {"\x1F", true},        {"\x7F", true}, {" ~", false},    {"\x80\xFF\xC4\xE3", false},
  };
  // The NUL row is built with an explicit length of 3 so the string keeps its bytes after the NUL;
  // bytes 0x80 and up count as no control.
  for (const auto& c : cases) EXPECT_EQ(HasAsciiControlBytes(c.text), c.has) << c.text;
}

}  // namespace
}  // namespace quibo
