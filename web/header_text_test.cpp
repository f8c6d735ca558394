/*
 * Table-driven checks of TextBetween and HeaderValue, each row named after the rule it holds, so a
 * failure says which rule broke.
 */
#include "web/header_text.h"

#include <gtest/gtest.h>

namespace quibo {
namespace {

// "#引号" in GBK.
const Text kQuote = "#\xD2\xFD\xBA\xC5";

// Rows cover case folding, missing and misplaced markers, empty markers, and the GBK quote marker
// against its UTF-8 spelling. In "\x81:a;b:c;" the colon is read as part of a two-byte character,
// so the search finds the colon after b.
TEST(TextBetweenTest, Cases) {
  const struct {
    const char* name;
    Text text, start, end;
    // Passed as startPosition, which is 1-based: 3 in "a=1;a=2;" starts past the first "a=",
    // giving "2".
    Index from;
    bool caseSensitive;
    Text want;
  } cases[] = {
      {"value keeps its leading space", "Set-Cookie: a=1; path=/", "Set-Cookie:", ";", 0, false,
       " a=1"},
      {"markers ignore case by default", "set-cookie: a=1; x", "SET-COOKIE:", ";", 0, false,
       " a=1"},
      {"case-sensitive search misses", "set-cookie: a=1; x", "SET-COOKIE:", ";", 0, true, ""},
      {"missing start marker", "abc", "x", "c", 0, false, ""},
      {"missing end marker after start", "a;b=c", "b=", ";", 0, false, ""},
      {"end marker before start does not count", ";a=1", "a=", ";", 0, false, ""},
      {"empty end marker", "abc", "a", "", 0, false, ""},
      {"empty start marker found at the first byte", "k: v\r\nx", "", ":", 0, false, "k"},
      {"quote marker stands for a quotation mark", "x=\"val\" y", "=" + kQuote, kQuote, 0, false,
       "val"},
      {"quote marker in UTF-8 is no marker", "x=\"val\" y", "=#引号", "#引号", 0, false, ""},
      {"start position skips an earlier match", "a=1;a=2;", "a=", ";", 3, false, "2"},
      {"start position below 1 searches from the first byte", "a=1;", "a=", ";", -5, false, "1"},
      {"start position past the end", "a=1;", "a=", ";", 99, false, ""},
      {"end marker searched after the start marker", "<<x>>", "<", ">", 0, false, "<x"},
      {"empty text", "", "a", "b", 0, false, ""},
      {"a trail byte is no marker", "\x81:a;b:c;", ":", ";", 0, false, "c"},
      {"two-byte characters kept whole", "\xC3\xFB:\xD6\xB5;", "\xC3\xFB:", ";", 0, false,
       "\xD6\xB5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextBetween(c.text, c.start, c.end, c.from, c.caseSensitive), c.want)
        << c.name << ": text \"" << c.text << "\" markers \"" << c.start << "\" \"" << c.end
        << "\" from " << c.from;
  }
}

// The value begins after the first colon, so a line whose only colon comes last gives the empty
// text; the \xA1\xA1 pairs around "value" are trimmed as well.
TEST(HeaderValueTest, Cases) {
  const struct {
    Text line, want;
  } cases[] = {
      {"Location: http://a.b:81/x?y=1", "http://a.b:81/x?y=1"},
      {"Location:   spaced   ", "spaced"},
      {"no colon here", ""},
      {"ends with its only colon:", ""},
      {"", ""},
      {":", ""},
      {"X:\xA1\xA1value\xA1\xA1", "value"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderValue(c.line), c.want) << "line \"" << c.line << "\"";
}

}  // namespace
}  // namespace quibo
