#include "robot/context_fit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quibo::robot {
namespace {

// The estimate byte by byte, as its contract words it.
size_t EstimateByteByByte(std::string_view text) {
  size_t ascii = 0, other = 0;
  for (char c : text) (static_cast<unsigned char>(c) < 0x80 ? ascii : other)++;
  return (ascii * 2 + 4) / 5 + (other + 1) / 2;
}

TEST(EstimatedTokens, AgreesWithTheByteByByteCountAtEveryLength) {
  std::mt19937 random(7);
  // Lengths around the eight-byte steps and past 255 words, where the fast
  // count folds its lanes; all-CJK texts fill every lane at once.
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 2039u, 2040u, 2041u, 2048u, 5000u, 20000u}) {
    std::string mixed, cjk;
    for (size_t i = 0; i < length; ++i) mixed += static_cast<char>(random() % 256);
    while (cjk.size() < length) cjk += "海";
    cjk.resize(length);
    EXPECT_EQ(EstimatedTokens(mixed), EstimateByteByByte(mixed)) << length;
    EXPECT_EQ(EstimatedTokens(cjk), EstimateByteByByte(cjk)) << length;
  }
  // Conservative where tokenizers are generous: a common CJK character is
  // one token or two, an English word about one.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "的";
  EXPECT_GE(EstimatedTokens(hundred), 150u);
  EXPECT_GE(EstimatedTokens("The quick brown fox jumps over the lazy dog."), 10u);
}

TEST(FitToContext, KeepsTheNewestTurnsThatFitStartingWithTheUsers) {
  std::vector<Turn> history;
  for (int i = 0; i < 10; ++i) history.push_back({i % 2 == 0, std::string(400, 'a' + i)});
  // 400 ASCII bytes are estimated at 160 tokens, and 8 around each message.
  const struct {
    int context;
    size_t first;
  } cases[] = {
      {32768, 0},  // everything fits
      // 2048: 512 for the answer, 204 spare, the rest less the prompt and
      // message for 7 turns at 168; the oldest kept must be the user's.
      {2048, 4},
      {1024, 8},
      {256, 10},  // no room: the prompt and the message alone
  };
  for (const auto& c : cases) {
    const Fitting fitting = FitToContext("prompt", history, "message", c.context);
    EXPECT_EQ(fitting.first, c.first) << c.context;
    EXPECT_TRUE(fitting.first == history.size() || history[fitting.first].fromUser) << c.context;
    EXPECT_GT(fitting.answerTokens, 0) << c.context;
    EXPECT_LE(fitting.SentTokens(history) + static_cast<size_t>(fitting.answerTokens),
              static_cast<size_t>(std::max(c.context, 2 * 168)))
        << c.context;
  }
}

TEST(EngineContext, AsksTheEngineOnlyWhenAllowedAndCountsOnLessAfterARefusal) {
  int asked = 0;
  EngineContext context([&asked] { return ++asked, std::optional<int>(8192); }, 4096);
  EXPECT_EQ(context.Tokens(/*mayAsk=*/false), 4096);  // the configured length
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(context.Settled());
  EXPECT_EQ(context.Tokens(/*mayAsk=*/true), 8192);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(context.Settled());
  EXPECT_EQ(context.Tokens(/*mayAsk=*/true), 8192);
  EXPECT_EQ(asked, 1);
  // Refused at an estimated 3000 tokens: the engine says 8192 again, but
  // no more than nine tenths of what it refused is counted on.
  context.Forget(std::nullopt, 3000);
  EXPECT_EQ(context.Tokens(/*mayAsk=*/true), 2700);
  EXPECT_EQ(asked, 2);
  // An error that names the context is taken at its word, within the bound.
  context.Forget(1024, 2000);
  EXPECT_EQ(context.Tokens(/*mayAsk=*/true), 1024);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace quibo::robot
