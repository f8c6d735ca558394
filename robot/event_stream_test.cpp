// The event stream and the reply's shaping on their own: however the bytes
// are cut, the same words and the same end; the reply passed on in parts is
// the reply read whole.
#include "robot/event_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "robot/engine.h"

namespace quibo::robot {
namespace {

// The words and the state that `stream` gives when its bytes come cut at
// `cuts`, then end.
std::pair<std::string, StreamState> ReadCut(const std::string& stream,
                                            const std::vector<std::size_t>& cuts) {
  EventStream events;
  std::string words;
  const ChunkText take = [&words](std::string_view text) { words += text; };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    ReadEventStream(events, std::string_view(stream).substr(from, cut - from), take);
    from = cut;
  }
  ReadEventStream(events, std::string_view(stream).substr(from), take);
  return {words, EndEventStream(events, take)};
}

TEST(EventStream, ReadsTheSameHoweverItsBytesAreCut) {
  const std::string chunk = R"({"choices":[{"delta":{"content":"你好 "}}]})";
  const std::string other = R"({"choices":[{"delta":{"content":"there"}}]})";
  const struct {
    const char* name;
    std::string stream;
    std::string words;
    StreamState end;
  } cases[] = {
      {"LF lines", "data: " + chunk + "\n\ndata: " + other + "\n\ndata: [DONE]\n\n", "你好 there",
       StreamState::kDone},
      {"CRLF lines", "data: " + chunk + "\r\n\r\ndata:" + other + "\r\n\r\ndata: [DONE]\r\n\r\n",
       "你好 there", StreamState::kDone},
      {"CR lines", "data: " + chunk + "\r\rdata: " + other + "\r\rdata: [DONE]", "你好 there",
       StreamState::kDone},
      {"comments and other fields", ": ping\nevent: x\nid: 1\ndata: " + chunk + "\n\n: ping\n\n",
       "你好 ", StreamState::kFailed},
      {"a finish reason, then the end",
       "data: " + chunk + "\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
       "你好 ", StreamState::kDone},
      {"the last event without its blank line", "data: " + chunk + "\n\ndata: [DONE]", "你好 ",
       StreamState::kDone},
      {"an error", "data: " + chunk + "\n\ndata: {\"error\":\"overloaded\"}\n\n", "你好 ",
       StreamState::kFailed},
      {"words after the end are not read", "data: [DONE]\ndata: " + chunk + "\n\n", "",
       StreamState::kDone},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      const auto [words, end] = ReadCut(c.stream, {cut});
      ASSERT_EQ(words, c.words) << c.name << ", cut at " << cut;
      ASSERT_EQ(end, c.end) << c.name << ", cut at " << cut;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < c.stream.size(); ++at) {
      if (rng() % 4 == 0) cuts.push_back(at);
    }
    EXPECT_EQ(ReadCut(c.stream, cuts).first, c.words) << c.name;
  }
}

TEST(EventStream, AnOversizedLineFailsIt) {
  EventStream events;
  const std::string line = "data: \"" + std::string(kLargestEngineAnswer + 10, 'x');
  EXPECT_EQ(ReadEventStream(events, line, [](std::string_view) {}), StreamState::kFailed);
  EXPECT_NE(events.cause.find("256 KiB"), std::string::npos) << events.cause;
}

// `reply` shaped in parts cut at `cuts`, joined.
std::string ShapedInParts(const std::string& reply, const std::vector<std::size_t>& cuts,
                          std::size_t most) {
  ShapedReply shaped{.most = most};
  std::string joined;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    joined += ShapeReplyPart(shaped, std::string_view(reply).substr(from, cut - from));
    from = cut;
  }
  return joined + ShapeReplyPart(shaped, std::string_view(reply).substr(from));
}

TEST(ShapeReplyPart, InPartsTheReplyIsWhatReadChatReplyMakesOfTheWhole) {
  const std::string words[] = {" ", "\n", "\t", "\r", "\x1b", "a", "好", "😀", "word", "\n\n"};
  std::mt19937 rng(24);
  for (int round = 0; round < 300; ++round) {
    std::string reply;
    for (int i = 0, n = int(rng() % 25); i < n; ++i) reply += words[rng() % std::size(words)];
    // Cut between characters, as the engine's chunks always are.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < reply.size(); ++at) {
      if ((reply[at] & 0xC0) != 0x80 && rng() % 3 == 0) cuts.push_back(at);
    }
    // The reference: the whole reply read as one chat completion, and the
    // same with a small limit, where a cut falls inside the reply.
    const nlohmann::json body = {{"choices", {{{"message", {{"content", reply}}}}}}};
    const EngineReply whole = ReadChatReply(body.dump());
    EXPECT_EQ(ShapedInParts(reply, cuts, kLongestEngineReply), whole.text.value_or(""))
        << nlohmann::json(reply).dump();
    const std::string small = ShapedInParts(reply, {}, 1000);
    const std::size_t most = 1 + rng() % 12;
    EXPECT_EQ(ShapedInParts(reply, cuts, most), CutAtCharacter(small, most))
        << nlohmann::json(reply).dump() << " to " << most;
  }
}

}  // namespace
}  // namespace quibo::robot
