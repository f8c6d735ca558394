// The Redis store in this process against a redis-server of the test's own:
// what a key holds, what is let into the log, and two robots (two stores)
// keeping one conversation at once.
#include "robot/redis_store.h"

#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "robot/testing/redis_server.h"

namespace quibo::robot {
namespace {

using test::RedisServer;

std::vector<std::string> TurnTexts(const Conversation& conversation) {
  std::vector<std::string> texts;
  for (const Turn& turn : conversation.history) texts.push_back(turn.text);
  return texts;
}

TEST(ConversationJson, HoldsEverythingTheMemoryStoreHolds) {
  Conversation conversation;
  conversation.memory = {"小明 \"Ming\"", Language::kChinese, "weather"};
  conversation.lastReply = "line one\nline two";
  Remember(conversation, {true, "你好"}, {});
  Remember(conversation, {false, "Hello!"}, {});
  const std::string json = ConversationJson(conversation);
  // As any other program reads it.
  const nlohmann::json read = nlohmann::json::parse(json);
  EXPECT_EQ(read["format"], 1);
  EXPECT_EQ(read["name"], "小明 \"Ming\"");
  EXPECT_EQ(read["language"], "zh");
  EXPECT_EQ(read["topic"], "weather");
  EXPECT_EQ(read["lastReply"], "line one\nline two");
  EXPECT_EQ(read["turns"], nlohmann::json::parse(R"([["user","你好"],["robot","Hello!"]])"));

  const std::optional<Conversation> back = ConversationFromJson(json, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->memory.name, conversation.memory.name);
  EXPECT_EQ(back->memory.language, conversation.memory.language);
  EXPECT_EQ(back->memory.topic, conversation.memory.topic);
  EXPECT_EQ(back->lastReply, conversation.lastReply);
  EXPECT_EQ(TurnTexts(*back), TurnTexts(conversation));
  EXPECT_TRUE(back->history[0].fromUser);
  EXPECT_FALSE(back->history[1].fromUser);
  EXPECT_EQ(back->historyBytes, conversation.historyBytes);
  EXPECT_EQ(ConversationJson(Conversation{}), R"({"format":1})");
}

TEST(ConversationJson, RefusesWhatIsNoConversationOfOursAndBoundsWhatIs) {
  const struct {
    std::string value;
    bool ours;
  } cases[] = {
      {R"({"format":1})", true},
      {R"({"format":1,"name":"Ann","language":"en","futureField":[1,2]})", true},
      {R"({"format":2,"name":"Ann"})", false},
      {R"({"name":"Ann"})", false},
      {R"({"format":"1"})", false},
      {R"({"format":1,"name":5})", false},
      {R"({"format":1,"language":"fr"})", false},
      {R"({"format":1,"turns":{"user":"hi"}})", false},
      {R"({"format":1,"turns":[["user"]]})", false},
      {R"({"format":1,"turns":[["someone","hi"]]})", false},
      {R"({"format":1,"turns":[["user",3]]})", false},
      {"[1,2,3]", false},
      {"someone else's data", false},
      {"", false},
      {R"({"format":1,"name":")" + std::string(300 * 1024, 'a') + "\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConversationFromJson(c.value, {}).has_value(), c.ours) << c.value.substr(0, 80);
  }
  // Turns stored by a robot with looser bounds are cut to this one's.
  ConversationLimits limits;
  limits.turns = 2;
  const auto bounded = ConversationFromJson(
      R"({"format":1,"turns":[["user","a"],["robot","b"],["user","c"]]})", limits);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(TurnTexts(*bounded), (std::vector<std::string>{"b", "c"}));
}

TEST(LoggableRedisError, KeepsRedisWordsAndNeverTheCommandsArguments) {
  const struct {
    std::string error;
    std::string logged;
  } cases[] = {
      {"ERR unknown command 'SET', with args beginning with: 'quibo:conversation:ab' "
       "'{\"name\":\"Ann\"}'",
       "ERR unknown command"},
      {"OOM command not allowed when used memory > 'maxmemory'.",
       "OOM command not allowed when used memory >"},
      {"NOAUTH Authentication required.", "NOAUTH Authentication required"},
      {"WRONGPASS invalid username-password pair or user is disabled.",
       "WRONGPASS invalid username-password pair or user is disabled"},
      {"ERR \"quoted\" args", "ERR"},
      {"LOADING Redis is loading\r\nthe dataset", "LOADING Redis is loading\\x0d\\x0athe dataset"},
      {"ERR " + std::string(300, 'x'), "ERR " + std::string(156, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggableRedisError(c.error), c.logged) << c.error;
}

// Two robots' stores on one redis-server, each with its own log.
class TwoStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // A robot ignores SIGPIPE; so must this process, where the stores live.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(redis_.Running()) << redis_.Output();
  }

  std::unique_ptr<RedisConversationStore> MakeStore(std::vector<std::string>& log) {
    RedisStoreOptions options;
    options.address = *ParseStoreAddress(redis_.StoreAddress()).address;
    options.log = [&log](std::string_view line) { log.emplace_back(line); };
    return std::make_unique<RedisConversationStore>(std::move(options));
  }

  // A conversation kept by `store` that remembers `name`; its cookie.
  static std::string Start(ConversationStore& store, const std::string& name) {
    Session session = store.Open("");
    session.conversation.memory.name = name;
    const std::string cookie = "quibo_session=" + session.id;
    store.Keep(std::move(session));
    return cookie;
  }

  RedisServer redis_;
  std::vector<std::string> logA_, logB_;
};

TEST_F(TwoStores, EachFindsWhatTheOtherKeptAndNeitherTakesAnIdItNeverIssued) {
  auto a = MakeStore(logA_);
  auto b = MakeStore(logB_);
  const std::string cookie = Start(*a, "Ann");
  const Session opened = b->Open(cookie);
  EXPECT_EQ("quibo_session=" + opened.id, cookie);
  EXPECT_EQ(opened.conversation.memory.name, "Ann");
  b->Keep(opened);

  const std::string madeUp = "0123456789abcdef0123456789abcdef";
  const Session stranger = a->Open("quibo_session=" + madeUp);
  EXPECT_NE(stranger.id, madeUp);
  EXPECT_TRUE(stranger.conversation.memory.name.empty());
  a->Keep(stranger);
  EXPECT_EQ(redis_.Command({"EXISTS", "quibo:conversation:" + madeUp}), "0");
  EXPECT_EQ(redis_.Command({"EXISTS", "quibo:conversation:" + stranger.id}), "1");
  EXPECT_TRUE(logA_.empty()) << logA_.front();
  EXPECT_TRUE(logB_.empty()) << logB_.front();
}

TEST_F(TwoStores, KeepBothOfTwoMessagesAnsweredAtOnce) {
  auto a = MakeStore(logA_);
  auto b = MakeStore(logB_);
  const std::string cookie = Start(*a, "Ann");
  // Both open the conversation before either keeps it.
  Session first = a->Open(cookie);
  Session second = b->Open(cookie);
  first.conversation.memory.language = Language::kEnglish;
  Remember(first.conversation, {true, "first"}, a->Limits());
  Remember(first.conversation, {false, "reply to first"}, a->Limits());
  second.conversation.memory.topic = "weather";
  Remember(second.conversation, {true, "second"}, b->Limits());
  Remember(second.conversation, {false, "reply to second"}, b->Limits());
  second.conversation.lastReply = "reply to second";
  a->Keep(std::move(first));
  b->Keep(std::move(second));  // its transaction is refused, and it is laid over the first

  const std::optional<Conversation> kept = ConversationFromJson(
      redis_.Command({"GET", "quibo:conversation:" + cookie.substr(cookie.find('=') + 1)}), {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(TurnTexts(*kept),
            (std::vector<std::string>{"first", "reply to first", "second", "reply to second"}));
  EXPECT_EQ(kept->memory.name, "Ann");
  EXPECT_EQ(kept->memory.language, Language::kEnglish);
  EXPECT_EQ(kept->memory.topic, "weather");
  EXPECT_EQ(kept->lastReply, "reply to second");
}

TEST_F(TwoStores, WhileRedisIsAwayTheClientsIdIsAnsweredUnderButNothingIsKept) {
  auto a = MakeStore(logA_);
  const std::string cookie = Start(*a, "Ann");
  redis_.Stop();
  Session away = a->Open(cookie);
  EXPECT_EQ("quibo_session=" + away.id, cookie);  // so that the conversation is found again
  EXPECT_TRUE(away.conversation.memory.name.empty());
  EXPECT_FALSE(away.keepable);
  const std::string madeUp = "quibo_session=00000000000000000000000000000001";
  Session stranger = a->Open(madeUp);
  a->Keep(std::move(stranger));
  ASSERT_EQ(logA_.size(), 1u);
  EXPECT_NE(logA_[0].find("out of reach"), std::string::npos) << logA_[0];

  ASSERT_TRUE(redis_.Start()) << redis_.Output();
  EXPECT_EQ(redis_.Command({"EXISTS", "quibo:conversation:00000000000000000000000000000001"}), "0");
  // The next try comes after a pause; messages until then go without memory.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string name;
  while (name.empty() && std::chrono::steady_clock::now() < deadline) {
    Session session = a->Open(cookie);
    name = session.conversation.memory.name;
    a->Keep(std::move(session));
    if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(name, "Ann");
  ASSERT_EQ(logA_.size(), 2u);
  EXPECT_NE(logA_[1].find("is back"), std::string::npos) << logA_[1];
}

}  // namespace
}  // namespace quibo::robot
