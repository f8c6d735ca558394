// The Redis store in this process against a redis-server of the test's own:
// what a key holds, what is let into the log, two robots (two stores)
// keeping one conversation at once, and what may befall the key or the
// connection between a message's Open and its Keep.
#include "robot/redis_store.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "robot/testing/redis_server.h"
#include "tests/support/wait_until.h"

namespace quibo::robot {
namespace {

using test::RedisServer;

// The turns' texts in history order, so that a whole kept history is compared with one EXPECT_EQ.
std::vector<std::string> TurnTexts(const Conversation& conversation) {
  std::vector<std::string> texts;
  for (const Turn& turn : conversation.history) texts.push_back(turn.text);
  return texts;
}

// The cases show the rules: the first quote and everything after it go, together with the blank
// before it, and so does a closing period. CR and LF become \x0d and \x0a, and a long error is cut
// to 160 bytes ("ERR " plus 156 x's).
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
  // Streaming the raw error names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(LoggableRedisError(c.error), c.logged) << c.error;
}

// Two robots' stores on one redis-server, each with its own log.
class TwoStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // A robot ignores SIGPIPE; so must this process, where the stores live.
    signal(SIGPIPE, SIG_IGN);
    // The server's output is streamed so that a server that did not come up shows why.
    ASSERT_TRUE(redis_.Running()) << redis_.Output();
  }

  // Both stores made here reach the same server but write to separate logs, so a test can tell
  // which robot logged what.
  std::unique_ptr<RedisConversationStore> MakeStore(std::vector<std::string>& log) {
    RedisStoreOptions options;
    options.address = *ParseStoreAddress(redis_.StoreAddress()).address;
    // The lambda holds `log` by reference; the fixture's log vectors outlive the stores, which are
    // local to each test.
    options.log = [&log](std::string_view line) { log.emplace_back(line); };
    return std::make_unique<RedisConversationStore>(std::move(options));
  }

  // A conversation kept by `store` that remembers `name`; its cookie.
  static std::string Start(ConversationStore& store, const std::string& name) {
    // An empty cookie header opens a new conversation, whose fresh id becomes the cookie returned.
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

  // An id the store never issued: Open must not adopt it, even though the client sends it.
  const std::string madeUp = "0123456789abcdef0123456789abcdef";
  const Session stranger = a->Open("quibo_session=" + madeUp);
  EXPECT_NE(stranger.id, madeUp);
  EXPECT_TRUE(stranger.conversation.memory.name.empty());
  a->Keep(stranger);
  EXPECT_EQ(redis_.Command({"EXISTS", "quibo:conversation:" + madeUp}), "0");
  EXPECT_EQ(redis_.Command({"EXISTS", "quibo:conversation:" + stranger.id}), "1");
  // front() is only streamed when the check fails, that is, when a line was logged.
  EXPECT_TRUE(logA_.empty()) << logA_.front();
  EXPECT_TRUE(logB_.empty()) << logB_.front();
}

TEST_F(TwoStores, KeepBothOfTwoMessagesAnsweredAtOnce) {
  auto a = MakeStore(logA_);
  auto b = MakeStore(logB_);
  // Start keeps version 1 of the conversation.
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
  // This write raises the key from version 1 to 2. The second write, which read version 1, is then
  // answered with version 2; its changes are laid over that and written as 3.
  a->Keep(std::move(first));
  b->Keep(std::move(second));  // its write is refused, and it is laid over the first

  const std::optional<StoredConversation> stored = ConversationFromValue(
      redis_.Command({"GET", "quibo:conversation:" + cookie.substr(cookie.find('=') + 1)}), {});
  ASSERT_TRUE(stored);
  const Conversation& kept = stored->conversation;
  EXPECT_EQ(stored->version, 3u);  // the first message's, then the second's laid over it
  EXPECT_EQ(TurnTexts(kept),
            (std::vector<std::string>{"first", "reply to first", "second", "reply to second"}));
  EXPECT_EQ(kept.memory.name, "Ann");
  // The memory is merged field by field: the name from Start, the language from the first message,
  // the topic from the second.
  EXPECT_EQ(kept.memory.language, Language::kEnglish);
  EXPECT_EQ(kept.memory.topic, "weather");
  EXPECT_EQ(kept.lastReply, "reply to second");
}

// Messages that arrive together are opened and kept together; four of each
// of sixteen conversations, and for half of them another robot keeps a
// message while they are answered. Every turn is kept, none twice.
TEST_F(TwoStores, KeepEveryTurnOfMessagesTakenTogether) {
  constexpr int kConversations = 16;
  constexpr int kEach = 4;
  auto a = MakeStore(logA_);
  auto b = MakeStore(logB_);
  std::vector<std::string> cookies;
  for (int c = 0; c < kConversations; ++c) cookies.push_back(Start(*a, "user" + std::to_string(c)));
  std::vector<std::string_view> arriving;  // the conversations' messages interleaved
  for (int m = 0; m < kEach; ++m) {
    for (const std::string& cookie : cookies) arriving.push_back(cookie);
  }
  std::vector<Session> sessions = a->OpenAll(arriving);
  ASSERT_EQ(sessions.size(), arriving.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    Session& session = sessions[i];
    ASSERT_EQ("quibo_session=" + session.id, arriving[i]);
    const std::string said = "message " + std::to_string(i);
    Remember(session.conversation, {true, said}, a->Limits());
    Remember(session.conversation, {false, "reply to " + said}, a->Limits());
    session.conversation.lastReply = "reply to " + said;
  }
  // For conversations 0 to 7, the other store keeps a turn after these were opened and before they
  // are kept, so their writes meet a newer version.
  for (int c = 0; c < kConversations / 2; ++c) {
    Session meanwhile = b->Open(cookies[c]);
    meanwhile.conversation.memory.topic = "weather";
    Remember(meanwhile.conversation, {true, "from the other robot"}, b->Limits());
    b->Keep(std::move(meanwhile));
  }
  a->KeepAll(std::move(sessions));

  for (int c = 0; c < kConversations; ++c) {
    SCOPED_TRACE(c);
    const std::string& cookie = cookies[c];
    const std::optional<StoredConversation> stored = ConversationFromValue(
        redis_.Command({"GET", "quibo:conversation:" + cookie.substr(cookie.find('=') + 1)}), {});
    ASSERT_TRUE(stored);
    std::vector<std::string> expected;
    // The other robot's turn comes first: it was kept first, and this store's four messages are
    // laid over it.
    if (c < kConversations / 2) expected.push_back("from the other robot");
    std::string last;
    // For c = 3, the messages are 3, 19, 35 and 51, each followed by its reply; `last` ends as
    // "reply to message 51".
    for (int m = 0; m < kEach; ++m) {
      const std::string said = "message " + std::to_string(m * kConversations + c);
      expected.push_back(said);
      expected.push_back(last = "reply to " + said);
    }
    EXPECT_EQ(TurnTexts(stored->conversation), expected);
    EXPECT_EQ(stored->conversation.memory.name, "user" + std::to_string(c));
    EXPECT_EQ(stored->conversation.memory.topic, c < kConversations / 2 ? "weather" : "");
    EXPECT_EQ(stored->conversation.lastReply, last);
  }
  EXPECT_TRUE(logA_.empty()) << logA_.front();
  EXPECT_TRUE(logB_.empty()) << logB_.front();
}

TEST_F(TwoStores, KeepAMessageWhateverBefellItsKeyOrConnectionMeanwhile) {
  const std::string foreign = "someone else's";
  using Commands = std::vector<std::vector<std::string>>;
  // Each row is something done to the server between Open and Keep. In a kept row the conversation
  // ends at version 2, one above what Start kept.
  const struct {
    const char* name;
    Commands meanwhile;  // sent to the server between Open and Keep; "<key>" is the key
    bool kept;           // else the key is left as they made it
  } rows[] = {
      {"nothing", {}, true},
      {"the server's scripts flushed", {{"SCRIPT", "FLUSH"}}, true},
      {"the connection closed by the server", {{"CLIENT", "KILL", "TYPE", "normal"}}, true},
      {"the key gone (expired, evicted)", {{"DEL", "<key>"}}, true},
      {"someone else's string under the key", {{"SET", "<key>", foreign}}, false},
      {"someone else's list under the key", {{"DEL", "<key>"}, {"RPUSH", "<key>", foreign}}, false},
  };
  auto store = MakeStore(logA_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new conversation for each row, so that rows never share a key.
    const std::string cookie = Start(*store, "Ann");
    const std::string key = "quibo:conversation:" + cookie.substr(cookie.find('=') + 1);
    Session session = store->Open(cookie);
    ASSERT_EQ(session.opened.version, 1u);
    session.conversation.memory.topic = "weather";
    Remember(session.conversation, {true, "how is the weather?"}, store->Limits());
    // The command is copied, so "<key>" is replaced without altering the row.
    for (std::vector<std::string> command : row.meanwhile) {
      for (std::string& word : command) word = word == "<key>" ? key : word;
      const std::string said = redis_.Command(command);
      EXPECT_FALSE(said.starts_with("(")) << command[0] << ": " << said;  // no error, no failure
    }
    store->Keep(std::move(session));

    const std::string value = redis_.Command({"GET", key});
    if (!row.kept) {
      // GET cannot read a list, so the list is read in full with LRANGE 0 -1.
      const bool list = row.meanwhile.back()[0] == "RPUSH";
      EXPECT_EQ(list ? redis_.Command({"LRANGE", key, "0", "-1"}) : value, foreign);
      continue;
    }
    const std::optional<StoredConversation> stored = ConversationFromValue(value, {});
    ASSERT_TRUE(stored) << value;
    // Version 2 even in the row where the key was deleted: the write is one above the version Open
    // read.
    EXPECT_EQ(stored->version, 2u);
    EXPECT_EQ(stored->conversation.memory.name, "Ann");
    EXPECT_EQ(stored->conversation.memory.topic, "weather");
    EXPECT_EQ(TurnTexts(stored->conversation), std::vector<std::string>{"how is the weather?"});
    // More than 1790 seconds left shows that Keep has just set the TTL again from the default idle
    // time.
    EXPECT_GT(std::atoi(redis_.Command({"TTL", key}).c_str()), 1790);
  }
  EXPECT_TRUE(logA_.empty()) << logA_.front();
}

TEST_F(TwoStores, WhileRedisIsAwayTheClientsIdIsAnsweredUnderButNothingIsKept) {
  auto a = MakeStore(logA_);
  const std::string cookie = Start(*a, "Ann");
  // From here, Open cannot reach Redis, and the store answers without memory.
  redis_.Stop();
  Session away = a->Open(cookie);
  EXPECT_EQ("quibo_session=" + away.id, cookie);  // so that the conversation is found again
  EXPECT_TRUE(away.conversation.memory.name.empty());
  EXPECT_FALSE(away.keepable);
  const std::string madeUp = "quibo_session=00000000000000000000000000000001";
  Session stranger = a->Open(madeUp);
  a->Keep(std::move(stranger));
  // Two messages failed, but only one line is logged when Redis goes away.
  ASSERT_EQ(logA_.size(), 1u);
  EXPECT_NE(logA_[0].find("out of reach"), std::string::npos) << logA_[0];

  ASSERT_TRUE(redis_.Start()) << redis_.Output();
  EXPECT_EQ(redis_.Command({"EXISTS", "quibo:conversation:00000000000000000000000000000001"}), "0");
  // The next try comes after a pause; messages until then go without memory.
  std::string name;
  (void)quibo::test::WaitUntil(
      [&] {
        Session session = a->Open(cookie);
        name = session.conversation.memory.name;
        a->Keep(std::move(session));
        return !name.empty();
      },
      std::chrono::seconds(30));
  EXPECT_EQ(name, "Ann");
  // Exactly one more line, saying Redis is back.
  ASSERT_EQ(logA_.size(), 2u);
  EXPECT_NE(logA_[1].find("is back"), std::string::npos) << logA_[1];
}

}  // namespace
}  // namespace quibo::robot
