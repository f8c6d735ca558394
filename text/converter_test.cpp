// The converters against ICU called directly, in one pass over the whole
// input: whatever path a character takes inside, the bytes must be ICU's.
#include "text/converter.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/hex.h"
#include "text/testing/icu_one_pass.h"

namespace quibo::convert {
namespace {

using test::IcuOnePass;

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    AppendHexByte(out, b, kUpperHexDigits);
    out += ' ';
  }
  return out;
}

// Pieces that take each path: ASCII, held pairs, four-byte sequences,
// bytes that are no character, sequences cut short, and what follows them.
const char* const kGb18030Pieces[] = {"a",
                                      "ok ",
                                      "\xC4\xE3",
                                      "\xBA\xC3",
                                      "\xA3\xAC",
                                      "\x81\x40",
                                      "\xFE\xFE",
                                      "\x80",
                                      "\xFF",
                                      "\x81",
                                      "\x81\x30",
                                      "\x81\x30\x81",
                                      "\x81\x7F",
                                      "\x81\xFF",
                                      "\xA1\x20",
                                      "\x95\x32\x82\x36",
                                      "\x81\x30\x81\x30",
                                      "\x84\x31\xA4\x39",
                                      "\xE3\x32\x9A\x35"};

const char* const kUtf8Pieces[] = {
    "a",        "ok ",          "\xE4\xBD\xA0", "\xE5\xA5\xBD",     "\xC3\xA9",
    "\xC2\x80", "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xE2\x82\xAC",
    "\xCC\x81", "\x80",         "\xBF",         "\xC0\xAF",         "\xC2",
    "\xE4\xBD", "\xE4",         "\xF0\x9F\x98", "\xED\xA0\x80",     "\xF4\x90\x80\x80",
    "\xFF",     "\xEE\x80\x80", "\xEF\xA4\xAC"};

// Each piece alone, then random texts made of them, the same on every run.
std::vector<std::string> Mixtures(std::span<const char* const> pieces, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts(pieces.begin(), pieces.end());
  for (int t = 0; t < 300; ++t) {
    std::string text;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    texts.push_back(text);
  }
  return texts;
}

TEST(Convert, ThreadsFillingTheSameTablesAgree) {
  // Rows of the tables are filled when first used; threads that meet the
  // same unfilled rows at once must all get ICU's bytes. Rare rows (Yi
  // syllables, the last GB18030 lead bytes) so that no earlier test filled them.
  std::string gb18030;
  for (int lead = 0xF8; lead <= 0xFE; ++lead) {
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      gb18030.push_back(static_cast<char>(lead));
      gb18030.push_back(static_cast<char>(trail));
    }
  }
  std::string utf8;
  for (char32_t c = 0xA000; c < 0xA400; c += 3) {
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    utf8.append(bytes, 3);
  }
  const std::string wantUtf8 = IcuOnePass(gb18030, "GB18030", "UTF-8");
  const std::string wantGb18030 = IcuOnePass(utf8, "UTF-8", "GB18030");
  std::vector<std::string> gotUtf8(4), gotGb18030(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      gotUtf8[t] = Convert(gb18030, Charset::kGb18030, Charset::kUtf8);
      gotGb18030[t] = Convert(utf8, Charset::kUtf8, Charset::kGb18030);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(Hex(gotUtf8[t]), Hex(wantUtf8)) << "thread " << t;
    EXPECT_EQ(Hex(gotGb18030[t]), Hex(wantGb18030)) << "thread " << t;
  }
}

TEST(Convert, EachDirectionIsIcusOnePass) {
  struct {
    Charset from, to;
    const char* icuFrom;
    const char* icuTo;
    std::span<const char* const> pieces;
  } directions[] = {
      {Charset::kGb18030, Charset::kUtf8, "GB18030", "UTF-8", kGb18030Pieces},
      {Charset::kUtf8, Charset::kGb18030, "UTF-8", "GB18030", kUtf8Pieces},
  };
  for (const auto& d : directions) {
    for (const std::string& text : Mixtures(d.pieces, 7)) {
      EXPECT_EQ(Hex(Convert(text, d.from, d.to)), Hex(IcuOnePass(text, d.icuFrom, d.icuTo)))
          << d.icuFrom << " bytes: " << Hex(text);
    }
  }
}

TEST(Convert, EveryHeldCharacterBothWays) {
  // Every two-byte GB18030 sequence and every BMP character, each alone, so
  // a wrong entry in any table shows.
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      const char bytes[] = {static_cast<char>(lead), static_cast<char>(trail)};
      const std::string pairs(bytes, 2);
      const std::string want = IcuOnePass(pairs, "GB18030", "UTF-8");
      ASSERT_EQ(Convert(pairs, Charset::kGb18030, Charset::kUtf8), want) << Hex(pairs);
    }
  }
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char bytes[3];
    std::size_t length = 1;
    if (c < 0x80) {
      bytes[0] = static_cast<char>(c);
    } else if (c < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      length = 2;
    } else {
      bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      length = 3;
    }
    const std::string utf8(bytes, length);
    const std::string want = IcuOnePass(utf8, "UTF-8", "GB18030");
    ASSERT_EQ(Convert(utf8, Charset::kUtf8, Charset::kGb18030), want) << Hex(utf8);
  }
}

TEST(Utf8ToGb18030ComposingMarks, WithoutMarksIsIcusOnePass) {
  // Marks aside, composing changes nothing: the result is ICU's.
  std::vector<std::string> texts;
  for (const std::string& mixed : Mixtures(kUtf8Pieces, 13)) {
    if (mixed.find("\xCC\x81") == std::string::npos) texts.push_back(mixed);
  }
  texts.push_back(std::string("a\0b\xE4\xBD\xA0", 6));
  for (const std::string& text : texts) {
    const Bytes got = Utf8ToGb18030ComposingMarks(text);
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(got.data()), got.size()}),
              Hex(IcuOnePass(text, "UTF-8", "GB18030")))
        << "UTF-8 bytes: " << Hex(text);
  }
}

// Bases and the marks that compose with them (U+0300, U+0323, U+0302, U+3099
// after U+304B), a class-0 mark (U+034F) and a mark beyond the BMP (U+1D167).
const char* const kMarkPieces[] = {
    "a",        "e",        "\xE3\x81\x8B", "\xE4\xBD\xA0",    "\xCC\x80",
    "\xCC\xA3", "\xCC\x82", "\xCD\x8F",     "\xE3\x82\x99",    "\xF0\x9D\x85\xA7",
    "\xFF",     "\xE4\xBD", "\xC3\xA9",     "\xF0\x9F\x98\x80"};

TEST(Utf8ToGb18030ComposingMarks, IsTheWholeTextComposedAtOnce) {
  // However the text is cut between tables and ICU, the bytes are those of
  // the whole text decoded by ICU, composed in one piece and encoded by ICU.
  for (const std::string& text : Mixtures(kMarkPieces, 17)) {
    const std::string want =
        FromUtf16(ComposeMarks(ToUtf16(text, Charset::kUtf8)), Charset::kGb18030);
    const Bytes got = Utf8ToGb18030ComposingMarks(text);
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(got.data()), got.size()}), Hex(want))
        << "UTF-8 bytes: " << Hex(text);
  }
}

TEST(Utf8ToGb18030ComposingMarks, MarksFindTheirBaseWhateverComesAround) {
  // GB18030 of U+00E9 is A8 A6 and of U+4F60 C4 E3; U+0301 alone is 81 30 BC 37.
  struct {
    const char* name;
    std::string utf8;
    std::string want;
  } cases[] = {
      {"after a table character",
       "\xE4\xBD\xA0"
       "e\xCC\x81",
       "\xC4\xE3\xA8\xA6"},
      {"before a table character", "e\xCC\x81\xE4\xBD\xA0", "\xA8\xA6\xC4\xE3"},
      {"after a bad byte",
       "\xFF"
       "e\xCC\x81",
       "\x84\x31\xA4\x37\xA8\xA6"},
      {"after a cut sequence",
       "\xE4\xBD"
       "e\xCC\x81",
       "\x84\x31\xA4\x37\xA8\xA6"},
      {"on a bad byte stays", "\xFF\xCC\x81", "\x84\x31\xA4\x37\x81\x30\xBC\x37"},
      {"alone at the start stays",
       "\xCC\x81"
       "e",
       "\x81\x30\xBC\x37"
       "e"},
      {"on a four-byte character stays", "\xF0\x9F\x98\x80\xCC\x81",
       "\x94\x39\xFC\x36\x81\x30\xBC\x37"},
      {"on a zero byte stays", std::string("\0\xCC\x81", 3), std::string("\0\x81\x30\xBC\x37", 5)},
  };
  for (const auto& c : cases) {
    const Bytes got = Utf8ToGb18030ComposingMarks(c.utf8);
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(got.data()), got.size()}), Hex(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace quibo::convert
