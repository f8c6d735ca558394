// Conversations as a client meets them: the robot's HTTP service on a free
// loopback port, clients that keep the session cookie as a browser would,
// and a clock the test moves to let conversations expire.
#include "robot/answerer.h"

#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/whole_file.h"
#include "robot/service.h"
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

// A chat client that keeps the robot's cookie and sends it back.
struct Client {
  int port;
  std::string cookie;     // "quibo_session=..." as last set
  std::string setCookie;  // the last Set-Cookie header, whole

  std::string Say(const std::string& message) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(60s);
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    const auto res = client.Post("/ajax.php", headers, "para=" + PercentEncode(message),
                                 "application/x-www-form-urlencoded");
    if (!res || res->status != 200) return "(no answer)";
    setCookie = res->get_header_value("Set-Cookie");
    if (!setCookie.empty()) cookie = setCookie.substr(0, setCookie.find(';'));
    return PercentDecode(res->body);
  }
};

TEST_F(ConversingRobot, RemembersWithinEachConversationOnly) {
  Client xiaoming{port_, "", ""};
  Client ann{port_, "", ""};
  Client stranger{port_, "", ""};
  enum Who { kXiaoming, kAnn, kStranger };
  const struct {
    Who who;
    const char* message;
    const char* mustContain;
  } steps[] = {
      {kXiaoming, "我叫小明", "小明"},
      {kAnn, "Hi! My name is Ann.", "Ann"},
      {kXiaoming, "我叫什么？", "小明"},
      {kAnn, "what's my name?", "Ann"},
      {kStranger, "what's my name?", "haven't told me"},  // another cookie, another conversation
      {kStranger, "我叫什么？", "还没告诉我"},
      {kAnn, "1/0", "divide by zero"},  // no letters: the conversation's language
      {kXiaoming, "1/0", "除数不能是零"},
      {kAnn, "2+2", "4"},
      {kXiaoming, "今天天气怎么样", ""},
      {kXiaoming, "为什么？", "看不到天空"},  // the follow-up refers to the weather
      {kAnn, "what's the weather like?", ""},
      {kAnn, "why?", "can't see the sky"},
      {kAnn, "why?", ""},
      {kAnn, "why?", "?"},  // the topic was followed up once; now an open question
  };
  Client* clients[] = {&xiaoming, &ann, &stranger};
  for (const auto& step : steps) {
    const std::string reply = clients[step.who]->Say(step.message);
    EXPECT_NE(reply.find(step.mustContain), std::string::npos)
        << "client " << step.who << ": " << step.message << " -> " << reply;
  }
  EXPECT_NE(xiaoming.cookie, ann.cookie);
  EXPECT_EQ(memory_->Size(), 3u);
}

TEST_F(ConversingRobot, SetsTheSessionCookieAndKeepsItsId) {
  Client client{port_, "", ""};
  client.Say("你好");
  EXPECT_TRUE(
      std::regex_match(client.setCookie,
                       std::regex("quibo_session=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict")))
      << client.setCookie;
  const std::string first = client.cookie;
  client.Say("hello");
  EXPECT_EQ(client.cookie, first);
  // A request without the cookie starts a new conversation.
  Client other{port_, "", ""};
  other.Say("hello");
  EXPECT_NE(other.cookie, first);
}

TEST_F(ConversingRobot, ForgetsAConversationAfterThirtyIdleMinutes) {
  Client client{port_, "", ""};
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
    Client client{port_, "", ""};
    client.Say("hello");
  }
  EXPECT_EQ(memory_->Size(), 50u);
  Wait(31min);
  Client last{port_, "", ""};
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
      ASSERT_EQ(answer.headers.size(), 1u);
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
  EXPECT_TRUE(answer.headers.empty());
  EXPECT_EQ(memory->Size(), 0u);
}

}  // namespace
}  // namespace quibo::robot
