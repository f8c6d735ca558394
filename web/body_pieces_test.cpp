// A streamed body passed on in pieces must join up to exactly what WebRequest
// returns for it, however it is cut: the charset rule, which may read the
// first 511 bytes, and marks that compose with the character before them
// must never be decided too early.
#include "web/body_pieces.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/encodings.h"
#include "text/percent.h"
#include "web/request_rules.h"

namespace quibo {
namespace {

// Bodies built of parts that matter to the rules: the charset name, ASCII
// bases and the marks that compose with them, Chinese, zero bytes, bytes
// that are no UTF-8 and sequences cut short.
const std::string kParts[] = {"charset=utf-8", "a",    "e",        "%E4%BD%A0",         "\xCC\x81",
                              "\xCC\xA3",      "\xFF", "\xE4\xBD", "\xF0\x9F\x98\x80",  "\xC3\xA9",
                              "\xE4\xBD\xA0",  "+%",   "\r\n",     std::string(1, '\0')};

std::string Part(std::mt19937& rng) {
  return kParts[rng() % std::size(kParts)];
}

// A body whose charset name, when it has one, starts near the rule's edge
// (the 499th byte) or anywhere.
Bytes RandomBody(std::mt19937& rng) {
  std::string body;
  if (rng() % 3 == 0) body.assign(495 + rng() % 8, 'x');
  const int parts = int(rng() % 40);
  for (int i = 0; i < parts; ++i) body += Part(rng);
  return Bytes(body.begin(), body.end());
}

// The body taken in pieces cut at `cuts` (ascending), then finished.
Bytes InPieces(const Text& block, const Bytes& body, const std::vector<std::size_t>& cuts) {
  BodyPieces pieces = StartBodyPieces(block);
  Bytes joined;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    const std::string_view part(reinterpret_cast<const char*>(body.data()) + from, cut - from);
    const Bytes piece = TakeBodyPiece(pieces, part);
    joined.insert(joined.end(), piece.begin(), piece.end());
    from = cut;
  }
  const std::string_view last(reinterpret_cast<const char*>(body.data()) + from,
                              body.size() - from);
  Bytes piece = TakeBodyPiece(pieces, last);
  joined.insert(joined.end(), piece.begin(), piece.end());
  piece = FinishBodyPieces(pieces);
  joined.insert(joined.end(), piece.begin(), piece.end());
  return joined;
}

std::string Shown(const Bytes& bytes) {
  return PercentEncode(Text(bytes.begin(), bytes.end()));
}

TEST(BodyPieces, JoinUpToTheBodyWebRequestReturnsHoweverCut) {
  const Text blocks[] = {"HTTP/1.1 200 OK\r\n",
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n",
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"};
  std::mt19937 rng(511);
  for (int round = 0; round < 300; ++round) {
    const Bytes body = RandomBody(rng);
    for (const Text& block : blocks) {
      const Bytes whole = NamesUtf8Charset(body, block) ? Utf8BytesToGbk(body) : body;
      // Two pieces, cut at every place; then 1 to 50 pieces cut anywhere.
      for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(Shown(InPieces(block, body, {cut})), Shown(whole))
            << "cut at " << cut << " of " << Shown(body) << " after " << block;
      }
      std::vector<std::size_t> cuts;
      const std::size_t count = rng() % 50;
      for (std::size_t i = 0; i < count && !body.empty(); ++i) cuts.push_back(rng() % body.size());
      std::sort(cuts.begin(), cuts.end());
      ASSERT_EQ(Shown(InPieces(block, body, cuts)), Shown(whole))
          << cuts.size() << " cuts in " << Shown(body) << " after " << block;
    }
  }
}

TEST(BodyPieces, PassOnAsSoonAsNothingLaterCanChangeThem) {
  const Text plain = "HTTP/1.1 200 OK\r\n";
  const Text utf8 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const struct {
    const char* name;
    Text block;
    std::string first;  // the first piece
    std::string out;    // what it lets go on
  } cases[] = {
      // Percent-encoded text, as the robot sends it: all but the last byte,
      // which a mark could still follow.
      {"escapes, charset named", utf8, "%E4%BD%A0", "%E4%BD%A"},
      {"escapes, rule still open", plain, "%E4%BD%A0", "%E4%BD%A"},
      {"UTF-8, charset named: the last character waits", utf8, "\xE4\xBD\xA0\xE5\xA5\xBD",
       "\xC4\xE3"},
      {"non-ASCII while the rule is open waits", plain, "ab\xE4\xBD\xA0", "a"},
      {"the rule settled by its name in the body", plain, "charset=utf-8 \xE4\xBD\xA0.",
       "charset=utf-8 \xC4\xE3"},
      {"a 301's body goes nowhere", "HTTP/1.1 301 Moved Permanently\r\n", "moved", ""},
  };
  for (const auto& c : cases) {
    BodyPieces pieces = StartBodyPieces(c.block);
    const Bytes out = TakeBodyPiece(pieces, c.first);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name;
  }
  // Past the rule's 511 bytes with no charset named, bytes go on as they are.
  BodyPieces pieces = StartBodyPieces(plain);
  const Bytes out = TakeBodyPiece(pieces, std::string(kCharsetRuleBytes, 'x') + "\xE4\xBD\xA0");
  EXPECT_EQ(out.size(), kCharsetRuleBytes + 3);
}

}  // namespace
}  // namespace quibo
