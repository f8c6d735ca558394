#include <gtest/gtest.h>

#include "text/percent.h"

namespace quibo {
namespace {

TEST(PercentEncode, Cases) {
  struct {
    const char* name;
    Text text;
    EncodeOptions options;
    Text want;
  } cases[] = {
      {"letters escaped too", "ok", {}, "%6F%6B"},
      {"every byte escaped", "Hi 1", {}, "%48%69%20%31"},
      {"safe bytes kept", "Hi 1", {.keepSafeBytes = true}, "Hi%201"},
      {"slash underscore tilde are not safe",
       "a/b_c~d-e.9",
       {.keepSafeBytes = true},
       "a%2Fb%5Fc%7Ed-e.9"},
      {"leading zero", "\n", {}, "%0A"},
      {"gbk bytes", "\xC4\xE3\xBA\xC3", {}, "%C4%E3%BA%C3"},
      {"as utf-8", "\xC4\xE3\xBA\xC3", {.asUtf8 = true}, "%E4%BD%A0%E5%A5%BD"},
      {"as utf-8, safe kept",
       "\xC4\xE3\xBA\xC3",
       {.keepSafeBytes = true, .asUtf8 = true},
       "%E4%BD%A0%E5%A5%BD"},
      {"plus escaped", "a+b", {.keepSafeBytes = true}, "a%2Bb"},
      {"empty", "", {}, ""},
      {"high bytes never safe", "\xFF\x80", {.keepSafeBytes = true}, "%FF%80"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.options), c.want) << c.name;
}

TEST(PercentDecode, Cases) {
  struct {
    const char* name;
    Text text;
    Text want;
  } cases[] = {
      {"two escapes", "%41%42", "AB"},
      {"lower-case digit", "%4a", "J"},
      {"plus stays", "a+b", "a+b"},
      {"not scanned again", "%2541", "%41"},
      {"lone percent at the end", "100%", "100"},
      {"missing second digit counts 0", "x%4", "x\x40"},
      {"decoded zero dropped", "a%00b", "ab"},
      {"non-digit high", "%G1", "\xE1"},
      {"non-digit low", "%1G", "\x0E"},
      {"both non-digits", "%GG", "\xDE"},
      {"percent as a digit", "%%41",
       "\xE4"
       "1"},
      {"empty", "", ""},
      {"plain text", "hello", "hello"},
      {"crlf", "a%0D%0Ab", "a\r\nb"},
      // Runs of four escapes and more take a faster path than lone ones.
      {"run of escapes", "%41%42%43%44%45%46%47%48%49", "ABCDEFGHI"},
      {"zero inside a run", "%41%42%00%44%45%46", "ABDEF"},
      {"zero at the end of a run", "%41%42%43%44%45%00", "ABCDE"},
      {"high byte in a run", "%41%42%43%F0%45",
       "ABC\xF0"
       "E"},
      {"text between runs", "%41%42%43%44x%45%46%47%48", "ABCDxEFGH"},
      {"malformed escape inside a run", "%41%42%4%43%44", "AB>43D"},
      {"literal zero byte kept", Text("%41%42%43%44\0%45%00", 19), Text("ABCD\0E", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text), c.want) << c.name;
}

TEST(PercentDecode, AsUtf8GivesGbk) {
  EXPECT_EQ(PercentDecode("%E4%BD%A0%E5%A5%BD", {.asUtf8 = true}), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(PercentDecode("", {.asUtf8 = true}), "");
  // An emoji crosses intact: GB18030 holds it.
  EXPECT_EQ(PercentEncode(PercentDecode("%F0%9F%98%80", {.asUtf8 = true}), {.asUtf8 = true}),
            "%F0%9F%98%80");
}

// A digit's value as the header states it: 0-15 for a hex digit of either
// case, -2 for any other byte.
int DigitValue(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -2;
}

// Long runs of escapes are decoded several at a time: every odd pair of
// digits, at every place in a run and after 0-2 plain bytes, decodes as a
// lone escape would.
TEST(PercentDecode, OddDigitsInsideLongRuns) {
  const unsigned char edges[] = {'0', '9', 'A', 'F', 'a',  'f',  '/',  ':', '@',
                                 'G', '`', 'g', '%', 0x80, 0xC1, 0xE6, 0xFF};
  for (unsigned char high : edges) {
    for (unsigned char low : edges) {
      const auto odd = static_cast<char>((16 * DigitValue(high) + DigitValue(low)) & 0xFF);
      for (int lead = 0; lead <= 2; ++lead) {
        for (int at = 0; at < 7; ++at) {
          Text text(static_cast<std::size_t>(lead), 'x');
          Text want(static_cast<std::size_t>(lead), 'x');
          for (int k = 0; k < 7; ++k) {
            if (k == at) {
              text += {'%', static_cast<char>(high), static_cast<char>(low)};
              if (odd != '\0') want += odd;
            } else {
              text += "%41";
              want += 'A';
            }
          }
          EXPECT_EQ(PercentDecode(text), want)
              << "digits " << int{high} << "," << int{low} << " at " << at << " after " << lead;
        }
      }
    }
  }
}

TEST(Percent, RoundTripOfEveryByte) {
  Text all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
  EXPECT_EQ(PercentDecode(PercentEncode(all, {.keepSafeBytes = true})), all);
}

TEST(PercentSettledLength, DecodingInPiecesGivesTheWholesBytes) {
  EXPECT_EQ(PercentSettledLength(""), 0u);
  EXPECT_EQ(PercentSettledLength("ab%4"), 2u);
  EXPECT_EQ(PercentSettledLength("ab%"), 2u);
  EXPECT_EQ(PercentSettledLength("%41%"), 3u);
  EXPECT_EQ(PercentSettledLength("%%41"), 4u);  // "%%4" is one escape, then "1"
  EXPECT_EQ(PercentSettledLength("a%%"), 1u);
  // Every split of texts full of escapes, broken ones included: the settled
  // prefix decoded alone and the rest at the end give the whole's bytes.
  const Text texts[] = {"%E4%BD%A0%E5%A5%BD", "100%",       "x%4",   "%%41%",
                        "a+b%2B%00c",         "%G1%1G%GG%", "%%%%%", "%0D%0A%"};
  for (const Text& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      Text first = text.substr(0, cut);
      const std::size_t settled = PercentSettledLength(first);
      const Text decoded = PercentDecode(first.substr(0, settled)) +
                           PercentDecode(first.substr(settled) + text.substr(cut));
      EXPECT_EQ(decoded, PercentDecode(text)) << text << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace quibo
