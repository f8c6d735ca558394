#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "text/encodings.h"
#include "text/percent.h"
#include "text/primitives.h"
#include "text/testing/bytes.h"

namespace quibo {
namespace {

const Text kNiHaoGbk = "\xC4\xE3\xBA\xC3";
const Text kNiHaoUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";

using test::BytesOf;

TEST(MultiByteToUtf16, CodePagesAndPadding) {
  struct {
    const char* name;
    Text text;
    std::optional<int> codePage;
    Bytes want;
  } cases[] = {
      {"gbk with 936", kNiHaoGbk, 936, BytesOf({0x60, 0x4F, 0x7D, 0x59, 0, 0})},
      {"code page 0 is gbk here", kNiHaoGbk, 0, BytesOf({0x60, 0x4F, 0x7D, 0x59, 0, 0})},
      // Read in code page 0 the six bytes are three characters, so the
      // buffer holds four units: one more than the conversion fills.
      {"utf-8 when no code page is given", kNiHaoUtf8, std::nullopt,
       BytesOf({0x60, 0x4F, 0x7D, 0x59, 0, 0, 0, 0})},
      {"given 65001", "A", 65001, BytesOf({0x41, 0, 0, 0})},
      {"empty text", "", 936, BytesOf({})},
      {"four-byte gb18030 becomes a surrogate pair", "\x95\x32\x82\x36", 936,
       BytesOf({0x40, 0xD8, 0x00, 0xDC, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiByteToUtf16(c.text, c.codePage), c.want) << c.name;
}

TEST(MultiByteToUtf16, NeverCutShort) {
  // Invalid UTF-8 that code page 0 reads as fewer characters than UTF-8 does:
  // each stray byte is its own substitute in UTF-8, while pairs form GBK
  // characters. Every substitute must be there.
  Text stray = "\xB0\xB0\xB0\xB0";
  Bytes units = MultiByteToUtf16(stray);
  ASSERT_GE(units.size(), 10u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(units[2 * i] | (units[2 * i + 1] << 8), 0xFFFD) << "unit " << i;
  }
  EXPECT_EQ(units[8] | units[9], 0);
}

TEST(Utf16ToMultiByte, StopsAtZeroUnitAndHonoursCodePage) {
  struct {
    const char* name;
    Bytes units;
    std::optional<int> codePage;
    Text want;
  } cases[] = {
      {"stops at first zero unit", BytesOf({0x41, 0, 0, 0, 0x42, 0}), std::nullopt, "A"},
      {"no terminator read to the end", BytesOf({0x41, 0, 0x42, 0}), std::nullopt, "AB"},
      {"odd trailing byte ignored", BytesOf({0x41, 0, 0x42}), std::nullopt, "A"},
      {"empty", BytesOf({}), std::nullopt, ""},
      {"code page 0 is gbk", BytesOf({0x60, 0x4F, 0x7D, 0x59}), std::nullopt, kNiHaoGbk},
      {"to utf-8", BytesOf({0x60, 0x4F, 0x7D, 0x59}), 65001, kNiHaoUtf8},
      {"to 936", BytesOf({0x60, 0x4F}), 936, "\xC4\xE3"},
      {"emoji survives in gb18030", BytesOf({0x3D, 0xD8, 0x00, 0xDE}), 936, "\x94\x39\xFC\x36"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToMultiByte(c.units, c.codePage), c.want) << c.name;
}

TEST(TextConversions, GbkAndUtf8) {
  EXPECT_EQ(GbkToUtf8(kNiHaoGbk), kNiHaoUtf8);
  EXPECT_EQ(Utf8ToGbk(kNiHaoUtf8), kNiHaoGbk);
  EXPECT_EQ(GbkToUtf8(""), "");
  EXPECT_EQ(Utf8ToGbk(""), "");
  EXPECT_EQ(GbkToUtf8("plain ascii"), "plain ascii");
  // Characters that GBK lacks survive the round trip through GB18030.
  for (Text utf8 : {Text("\xF0\x9F\x98\x80"), Text("\xF0\xA0\x80\x80"), Text("\xE2\x82\xAC"),
                    Text("a\xF0\x9F\x8E\x89"
                         "b")}) {
    EXPECT_EQ(GbkToUtf8(Utf8ToGbk(utf8)), utf8) << "utf-8 bytes: " << utf8;
  }
  // Invalid UTF-8 is replaced, not passed through, and does not stop the rest.
  Text gbk = Utf8ToGbk(
      "a\xFF"
      "b");
  EXPECT_EQ(TextLeft(gbk, 1), "a");
  EXPECT_EQ(TextRight(gbk, 1), "b");
  EXPECT_EQ(GbkToUtf8(gbk),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ByteConversions, Utf8BytesToUtf16AndGbk) {
  EXPECT_EQ(Utf8BytesToUtf16(BytesOf({0xE4, 0xBD, 0xA0})), BytesOf({0x60, 0x4F}));
  EXPECT_EQ(Utf8BytesToUtf16(BytesOf({})), BytesOf({}));
  EXPECT_EQ(Utf8BytesToUtf16(BytesOf({'a', 0, 'b'})), BytesOf({'a', 0, 0, 0, 'b', 0}));
  EXPECT_EQ(Utf8BytesToGbk(BytesOf({0xE4, 0xBD, 0xA0, 0xE5, 0xA5, 0xBD})),
            BytesOf({0xC4, 0xE3, 0xBA, 0xC3}));
  // A zero byte stays, and what follows it is converted too.
  EXPECT_EQ(Utf8BytesToGbk(BytesOf({'a', 0, 0xE4, 0xBD, 0xA0})), BytesOf({'a', 0, 0xC4, 0xE3}));
  EXPECT_EQ(Utf8BytesToGbk(BytesOf({})), BytesOf({}));
}

TEST(ByteConversions, CompositeCheckComposesMarksOnly) {
  auto gbkOf = [](const Text& utf8) { return BytesToText(Utf8BytesToGbk(TextToBytes(utf8))); };
  struct {
    const char* name;
    Text utf8;
    Text sameAsUtf8;  // the result must equal the GBK of this text
  } cases[] = {
      {"e + acute composes", "e\xCC\x81", "\xC3\xA9"},
      {"a + grave composes", "a\xCC\x80", "\xC3\xA0"},
      {"u + diaeresis + macron composes twice", "u\xCC\x88\xCC\x84", "\xC7\x96"},
      // No precomposed form: both stay.
      {"q + acute stays", "q\xCC\x81", "q\xCC\x81"},
      // U+F92C is in GBK (FD 9C); full normalisation would turn it into
      // U+90CE. It must stay itself.
      {"compatibility ideograph kept", "\xEF\xA4\xAC", "\xEF\xA4\xAC"},
      // A mark that stays blocks a later one of the same or a lower class,
      // and a mark of class 0 blocks every later one: composing would move
      // the later mark past it.
      {"acute after CGJ (class 0) stays", "a\xCD\x8F\xCC\x81", "a\xCD\x8F\xCC\x81"},
      {"grave after Thai mai han-akat (class 0) stays", "A\xCC\x82\xE0\xB8\xB1\xCC\x80",
       "\xC3\x82\xE0\xB8\xB1\xCC\x80"},
      {"acute after bridge above (same class 230) stays", "a\xCD\x86\xCC\x81", "a\xCD\x86\xCC\x81"},
      {"acute after ypogegrammeni (class 240, not reordered) stays", "a\xCD\x85\xCC\x81",
       "a\xCD\x85\xCC\x81"},
      {"acute after grave below (class 220) composes", "a\xCC\x96\xCC\x81", "\xC3\xA1\xCC\x96"},
      {"dot below then circumflex compose in turn", "a\xCC\xA3\xCC\x82", "\xE1\xBA\xAD"},
      {"a later class-0 mark keeps what composed before it", "e\xCC\x81\xCD\x8F",
       "\xC3\xA9\xCD\x8F"},
      {"mark at the very start stays",
       "\xCC\x81"
       "e",
       "\xCC\x81"
       "e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gbkOf(c.utf8), Utf8ToGbk(c.sameAsUtf8)) << c.name;
  }
  EXPECT_EQ(gbkOf("\xEF\xA4\xAC"), "\xFD\x9C");
}

TEST(ByteConversions, LongInputComposesAcrossEveryOffset) {
  // Long bodies are converted piece by piece; a mark must find its base
  // wherever the pieces are cut, and nothing may be lost or doubled.
  for (std::size_t lead : {8190u, 8191u, 8192u, 8193u, 16383u, 16384u}) {
    Text padding(lead, 'a');
    Bytes got = Utf8BytesToGbk(TextToBytes(padding +
                                           "e\xCC\x81"
                                           "b" +
                                           kNiHaoUtf8));
    EXPECT_EQ(BytesToText(got), padding + Utf8ToGbk("\xC3\xA9") + "b" + kNiHaoGbk)
        << "lead " << lead;
  }
  Text big;
  for (int i = 0; i < 20000; ++i) big += kNiHaoUtf8 + "\xF0\x9F\x98\x80";
  EXPECT_EQ(BytesToText(Utf8BytesToGbk(TextToBytes(big))), Utf8ToGbk(big));
}

// UTF-8 made of pieces that take every path of the converters: ASCII,
// Chinese, emoji, marks of each kind (and the bases they compose with),
// bytes that are no character, sequences cut short.
const char* const kUtf8Pieces[] = {"a",
                                   "e",
                                   "ok ",
                                   "\xE4\xBD\xA0",
                                   "\xF0\x9F\x98\x80",
                                   "\xCC\x81",
                                   "\xCC\x82",
                                   "\xCC\xA3",
                                   "\xCD\x8F",
                                   "\xE0\xB8\xB1",
                                   "\xCC\x96",
                                   "\xF0\x91\x84\x80",
                                   "\xC3\xA9",
                                   "\x80",
                                   "\xFF",
                                   "\xC0\xAF",
                                   "\xE4\xBD",
                                   "\xF0\x9F\x98",
                                   "\xED\xA0\x80",
                                   "\xF4\x90\x80\x80",
                                   "\xE0\x80",
                                   "\xC2",
                                   "\r\n"};

std::vector<Text> Utf8Mixtures(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<Text> texts;
  for (const char* piece : kUtf8Pieces) texts.emplace_back(piece);
  for (int t = 0; t < count; ++t) {
    Text text;
    const int pieces = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < pieces; ++i) text += kUtf8Pieces[rng() % std::size(kUtf8Pieces)];
    texts.push_back(text);
  }
  return texts;
}

// `text` cut at the positions `cuts` (ascending), converted as it would be
// arriving: each settled prefix alone, the rest once the text has ended.
Text ConvertedInPieces(const Text& text, const std::vector<std::size_t>& cuts, bool composing) {
  const std::function<Text(const Text&)> convert = [composing](const Text& utf8) {
    return composing ? BytesToText(Utf8BytesToGbk(TextToBytes(utf8))) : Utf8ToGbk(utf8);
  };
  Text out, waiting;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    waiting += text.substr(from, cut - from);
    from = cut;
    const std::size_t settled = Utf8SettledLength(waiting, composing);
    out += convert(waiting.substr(0, settled));
    waiting.erase(0, settled);
  }
  return out + convert(waiting + text.substr(from));
}

TEST(Utf8SettledLength, HoldsBackOnlyWhatTheNextBytesCanChange) {
  const struct {
    const char* name;
    std::string_view utf8;
    std::size_t plain, composing;
  } cases[] = {
      {"empty", "", 0, 0},
      {"ASCII: the last letter may take a mark", "ab", 2, 1},
      {"an unfinished character waits", "a\xE4\xBD", 1, 0},
      {"a whole character settles", "a\xE4\xBD\xA0", 4, 1},
      {"marks wait with their base", "xe\xCC\x81\xCC\x82", 6, 1},
      {"an unfinished mark waits with its base", "xe\xCC", 2, 1},
      {"a byte that is no character settles what is before it", "e\xFF", 2, 1},
      {"a lead byte with a wrong second byte is no character", "e\xE0\x80", 3, 1},
      {"strays after a whole character", "\xE4\xBD\xA0\x80\x80", 5, 0},
      {"an unfinished four-byte sequence", "ab\xF0\x9F\x98", 2, 1},
      {"marks alone at the start", "\xCC\x81\xCC\x81", 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SettledLength(c.utf8, false), c.plain) << c.name;
    EXPECT_EQ(Utf8SettledLength(c.utf8, true), c.composing) << c.name << " (composing)";
  }
}

TEST(Utf8SettledLength, ConvertingInPiecesGivesTheWholesBytes) {
  std::mt19937 rng(24);
  for (const bool composing : {false, true}) {
    for (const Text& text : Utf8Mixtures(composing ? 11 : 12, 400)) {
      const Text whole =
          composing ? BytesToText(Utf8BytesToGbk(TextToBytes(text))) : Utf8ToGbk(text);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        ASSERT_EQ(ConvertedInPieces(text, {cut}, composing), whole)
            << (composing ? "composing" : "plain") << ", cut at " << cut << " of "
            << PercentEncode(text);
      }
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (rng() % 3 == 0) cuts.push_back(at);
      }
      ASSERT_EQ(ConvertedInPieces(text, cuts, composing), whole)
          << (composing ? "composing" : "plain") << ", " << cuts.size() << " cuts in "
          << PercentEncode(text);
    }
  }
}

}  // namespace
}  // namespace quibo
