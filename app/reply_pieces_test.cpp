// The exchange's reassembly of a streamed answer: whatever the body and
// however it is cut, the web layer's pieces and then the exchange's give
// exactly the text the same body gives when it arrives whole.
#include "app/reply_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text/encodings.h"
#include "text/percent.h"
#include "text/primitives.h"
#include "web/body_pieces.h"
#include "web/request_rules.h"

namespace quibo {
namespace {

// Bodies as servers send them, and as they should not: escapes of UTF-8
// (Chinese, emoji, marks), escapes cut short or with odd digits, raw UTF-8
// with marks, zero bytes raw and escaped, "+" and "%" standing alone.
const std::string kParts[] = {"%E4%BD%A0",
                              "%F0%9F%98%80",
                              "%CC%81",
                              "e",
                              "%65%CC%81",
                              "%E4%BD",
                              "%A0",
                              "%",
                              "%4",
                              "%G1",
                              "+",
                              "%2B%25",
                              "%0D%0A",
                              "\r",
                              "\n",
                              "%00",
                              "\xCC\x81",
                              "\xE4\xBD\xA0",
                              "\xE4",
                              std::string(1, '\0'),
                              "%C3",
                              "%A9",
                              "charset=utf-8"};

Bytes RandomBody(std::mt19937& rng) {
  std::string body;
  const int parts = int(rng() % 30);
  for (int i = 0; i < parts; ++i) body += kParts[rng() % std::size(kParts)];
  return Bytes(body.begin(), body.end());
}

// The answer the exchange shows for `body` cut at `cuts`: the web layer's
// pieces, each through the exchange, then both finished.
Text Reassembled(const Text& block, const Bytes& body, const std::vector<std::size_t>& cuts) {
  BodyPieces web = StartBodyPieces(block);
  ReplyPieces reply;
  Text shown;
  std::size_t from = 0;
  auto take = [&](std::size_t to) {
    const std::string_view part(reinterpret_cast<const char*>(body.data()) + from, to - from);
    const Bytes piece = TakeBodyPiece(web, part);
    if (!piece.empty()) shown += TakeReplyPiece(reply, piece);
    from = to;
  };
  for (std::size_t cut : cuts) take(cut);
  take(body.size());
  const Bytes rest = FinishBodyPieces(web);
  if (!rest.empty()) shown += TakeReplyPiece(reply, rest);
  return shown + FinishReply(reply);
}

TEST(ReplyPieces, AnyBodyCutAnyWayShowsWhatItShowsWhole) {
  const Text blocks[] = {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n",
                         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"};
  std::mt19937 rng(24);
  for (int round = 0; round < 400; ++round) {
    const Bytes body = RandomBody(rng);
    for (const Text& block : blocks) {
      // What the non-streamed exchange shows: WebRequest's body, then the
      // exchange's own steps.
      const Bytes result = NamesUtf8Charset(body, block) ? Utf8BytesToGbk(body) : body;
      const Text whole = PercentDecode(BytesToText(result), {.asUtf8 = true});
      for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(PercentEncode(Reassembled(block, body, {cut})), PercentEncode(whole))
            << "cut at " << cut << " of " << PercentEncode(Text(body.begin(), body.end()));
      }
      std::vector<std::size_t> cuts;
      const std::size_t pieces = 1 + rng() % 50;
      for (std::size_t i = 1; i < pieces && !body.empty(); ++i) cuts.push_back(rng() % body.size());
      std::sort(cuts.begin(), cuts.end());
      ASSERT_EQ(PercentEncode(Reassembled(block, body, cuts)), PercentEncode(whole))
          << cuts.size() + 1 << " pieces of " << PercentEncode(Text(body.begin(), body.end()));
    }
  }
}

TEST(ReplyPieces, ShowWhatIsSettledAtOnce) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Text> shown;  // after each piece, in GBK
  } cases[] = {
      {"whole characters show at once", {"%E4%BD%A0", "%E5%A5%BD"}, {"\xC4\xE3", "\xBA\xC3"}},
      {"an escape cut short waits", {"%E4%B", "D%A0"}, {"", "\xC4\xE3"}},
      {"a character cut short waits", {"%E4%BD", "%A0ok"}, {"", "\xC4\xE3ok"}},
      {"a zero byte ends the answer", {"a%4", std::string("1\0b", 3), "c"}, {"a", "A", ""}},
  };
  for (const auto& c : cases) {
    ReplyPieces reply;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Bytes piece(c.pieces[i].begin(), c.pieces[i].end());
      EXPECT_EQ(TakeReplyPiece(reply, piece), c.shown[i]) << c.name << ", piece " << i;
    }
  }
}

}  // namespace
}  // namespace quibo
