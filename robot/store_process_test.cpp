// Conversations in Redis as users meet them: real quibo-robot processes
// sharing a redis-server of the test's own (on a private unix socket), and
// what becomes of the answers and the log when Redis goes wrong.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "robot/redis_store.h"
#include "robot/testing/chat_client.h"
#include "robot/testing/redis_server.h"
#include "robot/testing/robot_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_folder.h"
#include "tests/support/wait_until.h"

namespace quibo::robot {
namespace {

using namespace std::chrono_literals;
using quibo::test::WaitUntil;
using test::ChatClient;
using test::RedisServer;
using test::RobotProcess;

// quibo-robot on a free port with `store` and any `more` arguments, and
// that port (0 when it did not start).
struct StoreRobot {
  // process is declared before port, so it is built first and port can wait on it. Swapping the
  // two fields would make port read a process not yet started.
  StoreRobot(const std::string& store, std::vector<std::string> more = {})
      : process(WithStore(store, std::move(more))), port(process.WaitUntilListening()) {}

  static std::vector<std::string> WithStore(const std::string& store,
                                            std::vector<std::string> more) {
    // Port 0 lets the system choose a free port, which WaitUntilListening reports. The caller's
    // arguments follow --store.
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--store", store};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  RobotProcess process;
  int port;
};

// Counts occurrences, not lines. Each find restarts one byte past the last match, so a line
// holding the text twice counts twice; given "\n", it counts line ends.
size_t CountLines(const std::string& output, std::string_view holding) {
  size_t count = 0;
  for (size_t at = output.find(holding); at != std::string::npos;
       at = output.find(holding, at + 1)) {
    ++count;
  }
  return count;
}

// The Redis key under which the robot keeps this client's conversation, taken from the session id
// in its cookie.
std::string KeyOf(const ChatClient& client) {
  return ConversationKey(client.SessionId());
}

class TwoRobotsOnOneStore : public ::testing::Test {
 protected:
  // Each test of the fixture starts its own redis-server. ASSERT in SetUp ends the test with the
  // server's output when the server did not start.
  void SetUp() override { ASSERT_TRUE(redis_.Running()) << redis_.Output(); }

  RedisServer redis_;
};

TEST_F(TwoRobotsOnOneStore, KeepEachConversationWhicheverRobotAnswers) {
  StoreRobot a(redis_.StoreAddress()), b(redis_.StoreAddress());
  ASSERT_GT(a.port, 0) << a.process.Output();
  ASSERT_GT(b.port, 0) << b.process.Output();
  // Three copies of one client. The check of three distinct ids below requires that each gets its
  // own session on its first message.
  std::vector<ChatClient> clients(3, ChatClient(a.port));
  const auto& steps = test::ConversationSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    ChatClient& client = clients[steps[i].who];
    // Robots are chosen by step index, not by client, so one client's consecutive turns can land
    // on either robot. Each reply must still hold what the script expects, which needs the
    // conversation read back from Redis every time.
    client.port = i % 2 == 0 ? a.port : b.port;  // every other message to the other robot
    const std::string reply = client.Say(steps[i].message);
    EXPECT_NE(reply.find(steps[i].mustContain), std::string::npos)
        << "client " << steps[i].who << " via robot " << (i % 2 == 0 ? "a" : "b") << ": "
        << steps[i].message << " -> " << reply;
  }
  const std::set<std::string> ids = {clients[0].SessionId(), clients[1].SessionId(),
                                     clients[2].SessionId()};
  EXPECT_EQ(ids.size(), 3u);
  for (const std::string& id : ids) {
    // EXISTS answers "1" when the key is present.
    EXPECT_EQ(redis_.Command({"EXISTS", ConversationKey(id)}), "1") << id;
  }

  // An id nobody issued is refused by both: a new one is given, and the
  // made-up one never becomes a key.
  const std::string madeUp = "0123456789abcdef0123456789abcdef";
  for (int port : {a.port, b.port}) {
    ChatClient stranger(port);
    stranger.cookie = "quibo_session=" + madeUp;
    EXPECT_NE(stranger.Say("what's my name?").find("haven't told me"), std::string::npos);
    EXPECT_NE(stranger.SessionId(), madeUp);
    EXPECT_EQ(redis_.Command({"EXISTS", ConversationKey(madeUp)}), "0");
  }
  EXPECT_EQ(a.process.Finish(SIGTERM), 0) << a.process.Output();
  EXPECT_EQ(b.process.Finish(SIGTERM), 0) << b.process.Output();
  // With Redis healthy, neither robot may log any line holding "store:".
  EXPECT_EQ(CountLines(a.process.Output() + b.process.Output(), "store:"), 0u)
      << a.process.Output() << b.process.Output();
}

TEST_F(TwoRobotsOnOneStore, ForgetAfterTheIdleTimeWhichEachMessageStartsAgain) {
  StoreRobot a(redis_.StoreAddress()), b(redis_.StoreAddress());
  ASSERT_GT(a.port, 0) << a.process.Output();
  ASSERT_GT(b.port, 0) << b.process.Output();
  ChatClient client(a.port);
  client.Say("my name is Ann");
  const std::string key = KeyOf(client);
  // TTL is in seconds. 30 idle minutes is 1800, and the bound of 1790 leaves ten seconds for the
  // test's own delays.
  const int ttl = std::atoi(redis_.Command({"TTL", key}).c_str());
  EXPECT_GT(ttl, 1790) << "30 idle minutes";
  EXPECT_LE(ttl, 1800);
  // A message through the other robot starts the idle time again.
  EXPECT_EQ(redis_.Command({"EXPIRE", key, "100"}), "1");
  client.port = b.port;
  EXPECT_NE(client.Say("what's my name?").find("Ann"), std::string::npos);
  EXPECT_GT(std::atoi(redis_.Command({"TTL", key}).c_str()), 1790);
  // The idle time, shortened, runs out: the conversation is forgotten.
  EXPECT_EQ(redis_.Command({"PEXPIRE", key, "1"}), "1");
  ASSERT_TRUE(WaitUntil([&] { return redis_.Command({"EXISTS", key}) == "0"; }, 30s));
  client.port = a.port;
  const std::string before = client.SessionId();
  EXPECT_NE(client.Say("what's my name?").find("haven't told me"), std::string::npos);
  // With the key gone the old id is not taken again: the reply has no name and a new id is given.
  EXPECT_NE(client.SessionId(), before);
}

// An engine that holds every message marked kMarker until all of them have
// come, so that every robot opens the conversation before any keeps it.
class HoldingEngine {
 public:
  static constexpr const char* kMarker = "at-once-7f3a";
  explicit HoldingEngine(int messages)
      : server_([this, messages](const std::string& request) {
          // Only marked requests wait. Each arrival wakes those already waiting so they recheck
          // the count, and all go on together once `messages` have come. The 30 s limit releases
          // held requests if fewer ever arrive, so a failing test ends instead of hanging.
          if (request.find(kMarker) != std::string::npos) {
            std::unique_lock lock(mutex_);
            ++arrived_;
            arrivedChanged_.notify_all();
            arrivedChanged_.wait_for(lock, 30s, [&] { return arrived_ >= messages; });
          }
          // Every request, held or not, gets the same chat-completions-shaped reply whose content
          // is "noted".
          return quibo::test::OkReply(R"({"choices":[{"message":{"content":"noted"}}]})",
                                      "Content-Type: application/json\r\n");
        }) {}
  [[nodiscard]] std::string Url() const { return server_.Url("/"); }

 private:
  std::mutex mutex_;
  std::condition_variable arrivedChanged_;
  int arrived_ = 0;
  // Declared last, so the mutex, condition and count the handler uses are built before the server
  // and destroyed after it.
  quibo::test::LoopbackServer server_;
};

// Eight messages of one conversation reach both robots at once and are held at the engine until
// all have arrived. Every robot has therefore read the conversation before any writes its answer
// back. The stored history must still hold every turn, which a write replacing the others' turns
// would fail.
TEST_F(TwoRobotsOnOneStore, LoseNoTurnOfMessagesAnsweredAtOnce) {
  constexpr int kMessages = 8;
  HoldingEngine engine(kMessages);
  const std::vector<std::string> withEngine = {"--engine", engine.Url(), "--model", "m"};
  StoreRobot a(redis_.StoreAddress(), withEngine), b(redis_.StoreAddress(), withEngine);
  ASSERT_GT(a.port, 0) << a.process.Output();
  ASSERT_GT(b.port, 0) << b.process.Output();
  ChatClient first(a.port);
  EXPECT_NE(first.Say("2+3").find('5'), std::string::npos);  // the rules answer; two turns
  // said starts with the turn already stored, so the comparison below covers that turn too.
  std::vector<std::string> said = {"2+3"};
  std::vector<std::thread> senders;
  std::vector<std::string> replies(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    said.push_back(std::string(HoldingEngine::kMarker) + " message " + std::to_string(i));
    // Each message is captured by value and each thread writes only replies[i], so no two threads
    // touch the same element.
    senders.emplace_back([&, i, message = said.back()] {
      // A copy of first carries its cookie, so all eight messages belong to first's conversation.
      ChatClient client = first;
      client.port = i % 2 == 0 ? a.port : b.port;
      replies[i] = client.Say(message);
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply, "noted");

  const std::optional<StoredConversation> kept =
      ConversationFromValue(redis_.Command({"GET", KeyOf(first)}), {});
  ASSERT_TRUE(kept) << redis_.Command({"GET", KeyOf(first)});
  std::multiset<std::string> userTurns, robotTurns;
  for (const Turn& turn : kept->conversation.history) {
    (turn.fromUser ? userTurns : robotTurns).insert(turn.text);
  }
  // Compared as multisets, so a lost or doubled turn shows up. The eight marked messages plus
  // "2+3" make nine user turns.
  EXPECT_EQ(userTurns, std::multiset<std::string>(said.begin(), said.end()));
  // One robot turn for each user turn: nine in all, of which the eight engine replies are "noted".
  EXPECT_EQ(robotTurns.size(), said.size());
  EXPECT_EQ(robotTurns.count("noted"), static_cast<size_t>(kMessages));
}

TEST(RobotWithStore, AnswersThroughARedisRestartAndRemembersAfterIt) {
  RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.Output();
  StoreRobot robot(redis.StoreAddress());
  ASSERT_GT(robot.port, 0) << robot.process.Output();
  ChatClient client(robot.port);
  client.Say("my name is Ann");
  const std::string cookie = client.cookie;

  // While Redis is down each message still gets status 200 and an answer without memory. The
  // cookie is not replaced, so the conversation can be found once Redis returns.
  redis.Stop();
  for (int i = 0; i < 5; ++i) {
    const std::string reply = client.Say("what's my name?");
    EXPECT_EQ(client.status, 200);
    EXPECT_NE(reply.find("haven't told me"), std::string::npos) << reply;
    // The id is kept, so that the conversation is found again.
    EXPECT_EQ(client.cookie, cookie);
  }
  ASSERT_TRUE(redis.Start()) << redis.Output();
  // Until the robot tries again (a pause of at most a couple of seconds)
  // messages are answered without memory.
  std::string reply;
  // Polls until the name comes back. A status other than 200 also ends the wait, so a failure
  // shows at once rather than after 30 s.
  EXPECT_TRUE(WaitUntil(
      [&] {
        reply = client.Say("what's my name?");
        return client.status != 200 || reply.find("Ann") != std::string::npos;
      },
      30s));
  EXPECT_NE(reply.find("Ann"), std::string::npos) << reply;
  // The test expects the key to outlast Stop and Start, and every later message to remember.
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(client.Say("what's my name?").find("Ann"), std::string::npos);

  EXPECT_EQ(robot.process.Finish(SIGTERM), 0) << robot.process.Output();
  const std::string output = robot.process.Output();
  // One line as Redis goes away and one as it comes back, however many messages fell in between.
  // The user's words never reach the log.
  EXPECT_EQ(CountLines(output, "store:"), 2u) << output;
  EXPECT_EQ(CountLines(output, "is out of reach"), 1u) << output;
  EXPECT_EQ(CountLines(output, "is back;"), 1u) << output;
  EXPECT_EQ(output.find("what's my name"), std::string::npos) << output;
}

TEST(RobotWithStore, AnswersWithoutMemoryWhateverGoesWrongWithRedis) {
  constexpr const char* kName = "Qilvoranth";  // the user's words, never to be logged
  constexpr const char* kPassword = "s3cret-pw-41";
  constexpr const char* kWrongPassword = "wr0ng-pw-17";
  enum class Setup { kRefused, kSilent, kRedis };
  // Each row sets up one way for the store to fail, or in the last row to work, and says what the
  // single store line must hold.
  const struct {
    const char* name;
    Setup setup;
    std::vector<std::string> redisArguments;
    const char* password;  // in QUIBO_STORE_PASSWORD; nullptr: none
    bool foreignKey;       // someone else's data replaces the conversation's key
    const char* logged;    // what the one line on Redis going away holds; nullptr: no line
    bool remembers;
  } rows[] = {
      {"refused", Setup::kRefused, {}, nullptr, false, "Connection refused", false},
      {"never answers", Setup::kSilent, {}, nullptr, false, "no answer within 200 ms", false},
      {"-ERR",
       Setup::kRedis,
       {"--rename-command", "SET", ""},
       nullptr,
       false,
       "ERR unknown command",
       false},
      {"-OOM",
       Setup::kRedis,
       {"--maxmemory", "1", "--maxmemory-policy", "noeviction"},
       nullptr,
       false,
       "OOM command not allowed",
       false},
      {"NOAUTH",
       Setup::kRedis,
       {"--requirepass", kPassword},
       nullptr,
       false,
       "NOAUTH Authentication required; set QUIBO_STORE_PASSWORD",
       false},
      {"wrong password",
       Setup::kRedis,
       {"--requirepass", kPassword},
       kWrongPassword,
       false,
       "WRONGPASS",
       false},
      {"someone else's data in the key", Setup::kRedis, {}, nullptr, true, nullptr, false},
      {"the right password",
       Setup::kRedis,
       {"--requirepass", kPassword},
       kPassword,
       false,
       nullptr,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quibo::test::TestFolder folder;
    std::optional<RedisServer> redis;
    std::optional<test::SilentSocket> silent;
    std::string store;
    // kRefused names a free loopback port with nothing listening. kSilent names a unix socket that
    // listens but, per its row, never answers. kRedis starts a real server with the row's
    // arguments.
    if (row.setup == Setup::kRefused) {
      store = "redis://127.0.0.1:" + std::to_string(quibo::test::FreeLoopbackPort());
    } else if (row.setup == Setup::kSilent) {
      silent.emplace(folder.Path("silent.sock"));
      ASSERT_TRUE(silent->Listening());
      store = "unix:" + folder.Path("silent.sock");
    } else {
      // Only rows whose arguments start with --requirepass pass kPassword to RedisServerOptions;
      // all others pass an empty string.
      const bool locked = row.redisArguments.size() > 1 && row.redisArguments[0] == "--requirepass";
      redis.emplace(test::RedisServerOptions{row.redisArguments, locked ? kPassword : ""});
      ASSERT_TRUE(redis->Running()) << redis->Output();
      store = redis->StoreAddress();
    }
    // The password is in the environment only around the robot's start, and it is removed before
    // the next row.
    if (row.password != nullptr) setenv("QUIBO_STORE_PASSWORD", row.password, 1);
    StoreRobot robot(store);
    unsetenv("QUIBO_STORE_PASSWORD");
    ASSERT_GT(robot.port, 0) << robot.process.Output();

    ChatClient client(robot.port);
    // In every row, whether or not Redis works, the first reply holds the name.
    EXPECT_NE(client.Say(std::string("my name is ") + kName).find(kName), std::string::npos);
    const std::string first = client.SessionId();
    // Replacing the key with a list leaves a value of another type under it, which the robot must
    // not take for this conversation.
    if (row.foreignKey) {
      EXPECT_EQ(redis->Command({"DEL", KeyOf(client)}), "1");
      EXPECT_EQ(redis->Command({"RPUSH", KeyOf(client), "someone else's"}), "1");
    }
    for (int i = 0; i < 3; ++i) {
      const std::string reply = client.Say("what's my name?");
      EXPECT_EQ(client.status, 200);
      EXPECT_EQ(reply.find(kName) != std::string::npos, row.remembers) << reply;
    }
    // The list is left as it was, and the client is moved to a new id.
    if (row.foreignKey) {
      EXPECT_EQ(redis->Command({"LRANGE", "quibo:conversation:" + first, "0", "-1"}),
                "someone else's");
      EXPECT_NE(client.SessionId(), first);
    }

    EXPECT_EQ(robot.process.Finish(SIGTERM), 0) << robot.process.Output();
    const std::string output = robot.process.Output();
    // Neither the user's name nor either password may appear anywhere in the output.
    EXPECT_EQ(output.find(kName), std::string::npos) << output;
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
    EXPECT_EQ(output.find(kWrongPassword), std::string::npos) << output;
    // At most one store line is logged, however many messages met the failure. The foreign-key row
    // and the working row log none.
    EXPECT_EQ(CountLines(output, "store:"), row.logged != nullptr ? 1u : 0u) << output;
    if (row.logged != nullptr) {
      EXPECT_NE(output.find(row.logged), std::string::npos) << output;
    }
  }
}

TEST(RobotWithStore, RefusesABadStoreInOneLine) {
  const struct {
    std::vector<std::string> arguments;
    const char* output;
  } cases[] = {
      {{"--store"}, "--store needs redis://HOST:PORT[/DB], unix:PATH[?db=N] or memory"},
      {{"--store", "localhost:6379"}, "--store needs"},
      {{"--store", "redis://:hunter2@127.0.0.1:6379"}, "set QUIBO_STORE_PASSWORD instead"},
      {{"--store=rediss://127.0.0.1:6379"}, "not supported"},
      {{"--store", "unix:"}, "--store needs"},
      {{"--store", "redis://127.0.0.1:6379/one"}, "database"},
      {{"--password", "hunter2"}, "set QUIBO_STORE_PASSWORD instead"},
  };
  for (const auto& c : cases) {
    RobotProcess robot(c.arguments);
    // Each bad argument ends the robot with exit status 2 and exactly one line of output, which
    // never repeats the password given.
    EXPECT_EQ(robot.Finish(), 2) << c.arguments.back();
    const std::string output = robot.Output();
    EXPECT_EQ(CountLines(output, "\n"), 1u) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
  }
  // --help exits 0 and mentions every store form, the password variable and the store= key.
  RobotProcess help({"--help"});
  EXPECT_EQ(help.Finish(), 0);
  for (const char* mention : {"--store ADDRESS", "redis://HOST:PORT[/DB]", "unix:PATH[?db=N]",
                              "QUIBO_STORE_PASSWORD", "store="}) {
    EXPECT_NE(help.Output().find(mention), std::string::npos) << mention;
  }
}

}  // namespace
}  // namespace quibo::robot
