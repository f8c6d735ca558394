// Conversations as a client meets them: the robot's HTTP service on a free
// loopback port, clients that keep the session cookie as a browser would,
// and a clock the test moves to let conversations expire.
#include "robot/answerer.h"

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/whole_file.h"
#include "robot/service.h"
#include "robot/testing/chat_client.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

using namespace std::chrono_literals;

std::vector<Topic> ShippedTopics() {
  const auto content = ReadWholeFile(QUIBO_ROBOT_TOPICS_FILE);
  return content ? ParseTopics(*content).topics : std::vector<Topic>{};
}

// The robot in this process, with a clock that moves only when told.
class ConversingRobot : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_shared<MemoryConversationStore>(ConversationLimits{}, [this] {
      return ConversationStore::Clock::time_point() + std::chrono::minutes(minutes_.load());
    });
    AnswererOptions options;
    options.store = memory_;
    answerer_ = std::make_shared<Answerer>(ShippedTopics(), std::move(options));
    service_ = std::make_unique<ChatService>(answerer_);
    port_ = service_->Bind({"127.0.0.1", 0}).port;
    ASSERT_GT(port_, 0);
    server_ = std::thread([this] { service_->Serve(); });
  }
  void TearDown() override {
    service_->Stop();
    if (server_.joinable()) server_.join();
  }

  void Wait(std::chrono::minutes idle) { minutes_ += idle.count(); }

  std::shared_ptr<MemoryConversationStore> memory_;
  std::shared_ptr<Answerer> answerer_;
  std::unique_ptr<ChatService> service_;
  std::thread server_;
  std::atomic<long> minutes_{60};
  int port_ = 0;
};

using test::ChatClient;

TEST_F(ConversingRobot, RemembersWithinEachConversationOnly) {
  std::vector<ChatClient> clients(3, ChatClient(port_));
  for (const test::ConversationStep& step : test::ConversationSteps()) {
    const std::string reply = clients[step.who].Say(step.message);
    EXPECT_NE(reply.find(step.mustContain), std::string::npos)
        << "client " << step.who << ": " << step.message << " -> " << reply;
  }
  EXPECT_NE(clients[0].cookie, clients[1].cookie);
  EXPECT_EQ(memory_->Size(), 3u);
}

TEST_F(ConversingRobot, SetsTheSessionCookieAndKeepsItsId) {
  ChatClient client(port_);
  client.Say("你好");
  EXPECT_TRUE(
      std::regex_match(client.setCookie,
                       std::regex("quibo_session=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict")))
      << client.setCookie;
  const std::string first = client.cookie;
  client.Say("hello");
  EXPECT_EQ(client.cookie, first);
  // A request without the cookie starts a new conversation.
  ChatClient other(port_);
  other.Say("hello");
  EXPECT_NE(other.cookie, first);
}

TEST_F(ConversingRobot, ForgetsAConversationAfterThirtyIdleMinutes) {
  ChatClient client(port_);
  client.Say("my name is Ann");
  Wait(29min);
  EXPECT_NE(client.Say("what's my name?").find("Ann"), std::string::npos);
  const std::string before = client.cookie;
  Wait(30min);
  const std::string reply = client.Say("what's my name?");
  EXPECT_NE(reply.find("haven't told me"), std::string::npos) << reply;
  EXPECT_NE(client.cookie, before);
}

TEST_F(ConversingRobot, ClientsThatNeverSendTheCookieBackStayBounded) {
  // Smaller than the full bound, as the store's own test covers that; here
  // the point is that the HTTP path adds a conversation per request and
  // they expire.
  for (int i = 0; i < 50; ++i) {
    ChatClient client(port_);
    client.Say("hello");
  }
  EXPECT_EQ(memory_->Size(), 50u);
  Wait(31min);
  ChatClient last(port_);
  last.Say("hello");
  EXPECT_EQ(memory_->Size(), 1u);
}

TEST(Answerer, NeverSaysTheSameThingTwiceRunningWhenItHasAnotherPhrasing) {
  Answerer answerer(ShippedTopics());
  const Moment now{2026, 12, 11, 5, 14, 5};
  for (const char* message : {"嗯", "this is fine", "讲个笑话", "hello"}) {
    std::string cookie;
    std::string last;
    for (int turn = 0; turn < 6; ++turn) {
      // The same pick every time: only the conversation can vary the answer.
      const HttpAnswer answer = answerer.Answer("para=" + PercentEncode(message), cookie, now, 7);
      ASSERT_EQ(answer.headers.size(), 2u);
      ASSERT_EQ(answer.headers[0].first, "Set-Cookie");
      cookie = answer.headers[0].second.substr(0, answer.headers[0].second.find(';'));
      const std::string reply = PercentDecode(answer.body);
      EXPECT_NE(reply, last) << message << ", turn " << turn;
      last = reply;
    }
  }
}

TEST(Answerer, RefusesABodyWithoutTheMessageAndStartsNoConversation) {
  auto memory = std::make_shared<MemoryConversationStore>();
  AnswererOptions options;
  options.store = memory;
  Answerer answerer({}, std::move(options));
  const HttpAnswer answer = answerer.Answer("x=1", "", {}, 0);
  EXPECT_EQ(answer.status, 400);
  const HttpAnswer::Headers onlyTheEngine = {{"Quibo-Engine", "rules"}};
  EXPECT_EQ(answer.headers, onlyTheEngine);  // no session cookie
  EXPECT_EQ(memory->Size(), 0u);
}

TEST(Answerer, NamesTheEngineThatAnswersInEveryReplyOnOneLine) {
  const auto engine = [](std::string url, std::string model) {
    EngineSettings settings;
    settings.url = std::move(url);
    settings.model = std::move(model);
    return settings;
  };
  struct Case {
    std::optional<EngineSettings> engine;
    const char* header;
  };
  const Case cases[] = {
      {std::nullopt, "rules"},
      {engine("http://127.0.0.1:11434/v1", "qwen2.5:7b"), "http://127.0.0.1:11434/v1 qwen2.5:7b"},
      {engine("http://ann:secret@10.0.0.2:8080", "m"), "http://***@10.0.0.2:8080 m"},
      {engine("http://h:1", "m\r\nSet-Cookie: x=1"), "http://h:1 mSet-Cookie: x=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineHeaderValue(c.engine ? &*c.engine : nullptr), c.header);
  }
  // The rules' own reply carries it, the robot's time of day as much as a chat.
  Answerer answerer(ShippedTopics());
  const HttpAnswer answer = answerer.Answer("para=" + PercentEncode("1+1"), "", {}, 0);
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[1], (std::pair<std::string, std::string>{"Quibo-Engine", "rules"}));
}

}  // namespace
}  // namespace quibo::robot
