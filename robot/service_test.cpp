// The robot as the chat window meets it: the real quibo-robot executable,
// started on a free loopback port, spoken to over HTTP.
#include "robot/service.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "robot/rules.h"
#include "robot/testing/redis_server.h"
#include "robot/testing/robot_process.h"
#include "robot/utf8.h"
#include "tests/support/loopback_client.h"
#include "tests/support/wait_until.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

using quibo::test::RawExchange;
using test::kPatience;
using test::RobotProcess;

// Each call builds a fresh client with keep-alive off, so every request goes over its own
// connection. Both timeouts are kPatience, so a robot that hangs fails the test instead of
// blocking it.
httplib::Client ClientFor(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(false);
  client.set_connection_timeout(kPatience);
  client.set_read_timeout(kPatience);
  return client;
}

// regex_match must cover the whole body with one or more "%XX" triples in upper-case hex. An empty
// body, a bare character or lower-case hex all fail.
bool EveryByteEscaped(const std::string& body) {
  static const std::regex escapes("(%[0-9A-F]{2})+");
  return std::regex_match(body, escapes);
}

// The reply a message can get, whatever phrasing is picked.
std::set<std::string> PossibleReplies(std::string_view message) {
  // Runs AnswerMessage with varieties 0 through 59 and the other arguments empty. A served reply
  // is counted right when it equals any of the collected texts; repeated phrasings collapse in the
  // set.
  std::set<std::string> replies;
  for (std::uint64_t variety = 0; variety < 60; ++variety) {
    replies.insert(AnswerMessage(message, {}, variety, {}).text);
  }
  return replies;
}

// One robot process serves every test in this fixture. It is started once for the suite and
// stopped once at its end.
class RobotService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the kernel choose a free loopback port. WaitUntilListening returns the port the
    // robot reports.
    robot_ = std::make_unique<RobotProcess>(std::vector<std::string>{"--listen", "127.0.0.1:0"});
    port_ = robot_->WaitUntilListening();
  }
  static void TearDownTestSuite() {
    // The robot must exit with status 0 after SIGTERM; its output is printed when it does not.
    EXPECT_EQ(robot_->Finish(SIGTERM), 0) << robot_->Output();
    robot_.reset();
  }
  // When start-up failed, port_ is not positive. Each test then stops at once and shows the
  // robot's output instead of talking to nothing.
  void SetUp() override { ASSERT_GT(port_, 0) << robot_->Output(); }

  // Posts a form-encoded body to the chat path on a new connection; the caller checks whether a
  // result came back.
  static httplib::Result Chat(const std::string& body) {
    return ClientFor(port_).Post("/ajax.php", body, "application/x-www-form-urlencoded");
  }

  // Static inline members, so the process and its port are shared by every test of the suite.
  static inline std::unique_ptr<RobotProcess> robot_;
  static inline int port_ = 0;
};

// Checks the whole answer contract for one message: status 200, the exact Content-Type, a body
// made only of escapes, and a decoded reply that is non-empty, valid UTF-8.
TEST_F(RobotService, AnswersAChatMessageWithEveryByteOfUtf8Escaped) {
  const auto res = Chat("para=%E4%BD%A0%E5%A5%BD");  // 你好
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(EveryByteEscaped(res->body)) << res->body;
  const Text reply = PercentDecode(res->body);
  EXPECT_FALSE(reply.empty());
  EXPECT_TRUE(DecodeUtf8(reply).valid) << reply;
}

// Each body is paired with the message the robot must read. An escaped and a literal plus both
// read as "+", lower-case hex decodes, an empty value is allowed, and para need not be the first
// field.
TEST_F(RobotService, DecodesTheMessageAsTheClientEncodesIt) {
  const struct {
    const char* body;
    const char* message;  // what the robot must have read
  } cases[] = {
      {"para=", ""},
      {"para=%33%2B%34", "3+4"},
      {"para=3+4", "3+4"},  // a literal plus is a plus, not a space
      {"para=%33%2a%35", "3*5"},
      {"other=1&para=%32%2F%31", "2/1"},
      {"para=%E4%B8%80%E5%8A%A0%E4%B8%80%E7%AD%89%E4%BA%8E%E5%87%A0", "一加一等于几"},
  };
  for (const auto& c : cases) {
    const auto res = Chat(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 200) << c.body;
    // The expected set is built from the decoded message, so the served reply must be one the
    // rules would give for exactly that text.
    const std::set<std::string> expected = PossibleReplies(c.message);
    EXPECT_TRUE(expected.contains(PercentDecode(res->body)))
        << c.body << " -> " << PercentDecode(res->body);
  }
}

// The bodies include malformed escapes, a trailing "%" and byte runs that are not valid UTF-8.
// Every one must still get 200 and a non-empty reply that is all escapes and decodes to valid
// UTF-8.
TEST_F(RobotService, BadBytesAreAnsweredNeverEchoed) {
  for (const char* body : {"para=%FF%FE%41", "para=%C4%E3%BA%C3", "para=%G1%1G%GG%", "para=%%41",
                           "para=%00%00", "para=%E4%BD"}) {
    const auto res = Chat(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_TRUE(EveryByteEscaped(res->body)) << body << " -> " << res->body;
    const Text reply = PercentDecode(res->body);
    EXPECT_FALSE(reply.empty()) << body;
    EXPECT_TRUE(DecodeUtf8(reply).valid) << body << " -> " << reply;
  }
}

TEST_F(RobotService, RefusesWhatIsNotAChatRequestWithItsStatus) {
  // "para=" is 5 bytes, so largest is exactly kLargestBody bytes long and must be accepted.
  // tooLarge is one byte more and must get 413.
  const std::string largest = "para=" + std::string(kLargestBody - 5, 'a');
  const std::string tooLarge = largest + "a";
  const struct {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
    int status;
  } cases[] = {
      {"largest body", [&](auto& c) { return c.Post("/ajax.php", largest, "text/plain"); }, 200},
      {"body over 64 KiB", [&](auto& c) { return c.Post("/ajax.php", tooLarge, "text/plain"); },
       413},
      {"other path", [](auto& c) { return c.Post("/chat.php", "para=%41", "text/plain"); }, 404},
      {"root", [](auto& c) { return c.Get("/"); }, 404},
      {"look-alike path", [](auto& c) { return c.Post("/ajaxXphp", "para=", "text/plain"); }, 404},
      {"GET", [](auto& c) { return c.Get("/ajax.php"); }, 405},
      {"HEAD", [](auto& c) { return c.Head("/ajax.php"); }, 405},
      {"PUT", [](auto& c) { return c.Put("/ajax.php", "para=", "text/plain"); }, 405},
      {"DELETE", [](auto& c) { return c.Delete("/ajax.php"); }, 405},
      {"no para", [](auto& c) { return c.Post("/ajax.php", "foo=bar", "text/plain"); }, 400},
      {"empty body", [](auto& c) { return c.Post("/ajax.php", "", "text/plain"); }, 400},
      {"para as a value", [](auto& c) { return c.Post("/ajax.php", "x=para", "text/plain"); }, 400},
  };
  // A new client per case keeps one refused request from affecting the connection used by the
  // next.
  for (const auto& c : cases) {
    httplib::Client client = ClientFor(port_);
    const auto res = c.send(client);
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name;
    // Every 405 must name POST in its Allow header.
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "POST") << c.name;
    }
    // Refusals other than 405 must carry a non-empty, single-line reason. HEAD is skipped because
    // a HEAD response has no body, and 200 is skipped because its body is a reply.
    if (c.status != 200 && c.status != 405 && std::string_view(c.name) != "HEAD") {
      EXPECT_FALSE(res->body.empty()) << c.name;
      EXPECT_EQ(res->body.find('\n'), std::string::npos) << c.name << ": " << res->body;
    }
  }
}

// The request has neither Content-Length nor Transfer-Encoding, so its body is empty. The robot
// must answer 400 right away rather than wait for bytes. The reason text must end the response,
// with no trailing newline.
TEST_F(RobotService, APostWithoutLengthHasNoBodyAndIsNotWaitedFor) {
  // The connection stays open: only the robot's own judgement ends the wait.
  const std::string response =
      RawExchange(port_, "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 400")) << response;
  EXPECT_TRUE(response.ends_with("missing the form field \"para\"")) << response;
}

// The chunks are 5, 6 and 3 bytes long. Joined they make "para=%33%2B%34", which reads as "3+4",
// and the zero chunk ends the body.
TEST_F(RobotService, AcceptsAChunkedBody) {
  const std::string response = RawExchange(
      port_,
      "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\npara=\r\n6\r\n%33%2B\r\n3\r\n%34\r\n0\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  // The reply starts after the blank line that ends the response head; a response without one
  // fails the assertion.
  const size_t body = response.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << response;
  EXPECT_TRUE(PossibleReplies("3+4").contains(PercentDecode(response.substr(body + 4))))
      << response;
}

// Raw sockets rather than httplib clients: many of those at once share the
// library's lazily built regular expressions, whose synchronisation inside the
// uninstrumented shared library ThreadSanitizer cannot see.
TEST_F(RobotService, AnswersTwoHundredConcurrentClients) {
  // The latch holds every thread until all 200 have built their requests. They then connect
  // together, so the connections overlap.
  constexpr int kClients = 200;
  std::latch start(kClients);
  std::vector<std::string> responses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Each client sends a different message, and its response is checked against that message's
      // own possible replies.
      const std::string body = "para=" + PercentEncode(std::to_string(i) + "+1");
      const std::string request =
          "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      start.arrive_and_wait();
      responses[i] = RawExchange(port_, request);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string& response = responses[i];
    const size_t body = response.find("\r\n\r\n");
    // A response without a head terminator yields an empty reply. That fails the check, and the
    // raw response is printed.
    const std::string reply =
        body == std::string::npos ? "" : PercentDecode(response.substr(body + 4));
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 ") &&
                PossibleReplies(std::to_string(i) + "+1").contains(reply))
        << "client " << i << " got '" << response << "'";
  }
}

// Answers that may wait (on another service, say) are made on threads of
// their own; the clients see no difference, and Stop still ends the service.
TEST(ChatServiceInProcess, AnswersFromItsAnswerThreads) {
  // The same run is made twice: once with answers made on the event threads (0), once with three
  // answer threads.
  for (unsigned answerThreads : {0u, 3u}) {
    ServiceLimits limits;
    limits.answerThreads = answerThreads;
    // An empty topic list selects the rules-only constructor.
    ChatService service(std::vector<Topic>{}, limits);
    // Port 0 asks the kernel for a free port; bound.port reports the one chosen.
    const auto bound = service.Bind({"127.0.0.1", 0});
    ASSERT_GT(bound.port, 0) << strerror(bound.error);
    EXPECT_TRUE(bound.loopbackOnly);
    // Serve blocks until Stop, so it runs on its own thread. It must return true, which shows it
    // could serve.
    std::thread serving([&] { EXPECT_TRUE(service.Serve()); });
    constexpr int kClients = 40;
    std::vector<std::string> responses(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const std::string body = "para=" + PercentEncode(std::to_string(i) + "*2");
        responses[i] = RawExchange(bound.port,
                                   "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Connection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
      });
    }
    for (auto& t : clients) t.join();
    // Stop is called only after every client has its response. Joining the serving thread then
    // proves that Serve returns.
    service.Stop();
    serving.join();
    for (int i = 0; i < kClients; ++i) {
      const size_t body = responses[i].find("\r\n\r\n");
      const std::string reply =
          body == std::string::npos ? "" : PercentDecode(responses[i].substr(body + 4));
      EXPECT_TRUE(PossibleReplies(std::to_string(i) + "*2").contains(reply))
          << answerThreads << " answer threads, client " << i << ": " << responses[i];
    }
  }
}

TEST_F(RobotService, LogsOneLinePerRequest) {
  httplib::Client client = ClientFor(port_);
  // The unknown path gets a 404. Because the path is unique, the one log line for this request can
  // be found by it.
  ASSERT_TRUE(client.Post("/log-probe-7f3a", "para=", "text/plain"));
  const std::string line = robot_->WaitForLine("/log-probe-7f3a");
  // The line must hold a UTC timestamp, the peer's address and port, the method, the path, the
  // status and a duration in milliseconds with one decimal, and nothing more.
  EXPECT_TRUE(std::regex_search(
      line,
      std::regex(
          R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 127\.0\.0\.1:\d+ POST /log-probe-7f3a 404 \d+\.\dms$)")))
      << line;
}

// Lines are written a few at a time: under load, then SIGTERM, the log still
// holds exactly one line for each request answered, with the robot's memory
// and with a store across a network (where answers are made together).
TEST(RobotProcess, LogsEveryRequestAnsweredThroughASigtermUnderLoad) {
  // A real Redis server backs the second row, where the conversation store sits across a network.
  test::RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.Output();
  const struct {
    const char* name;
    std::vector<std::string> store;
  } rows[] = {{"memory", {}}, {"redis", {"--store", redis.StoreAddress()}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {"--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), row.store.begin(), row.store.end());
    // Each row starts its own robot, with the store arguments added after --listen.
    RobotProcess robot(arguments);
    const int port = robot.WaitUntilListening();
    ASSERT_GT(port, 0) << robot.Output();
    constexpr int kClients = 8;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        // Starts empty. It becomes a Cookie header line once a response sets a session, and is
        // sent on every later request.
        std::string cookie;  // kept, so that conversations are read and kept again
        while (!done) {
          const std::string body = "para=hello";
          const std::string response = RawExchange(
              port,
              "POST /ajax.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                  cookie + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
              std::chrono::seconds(10));
          // Anything but a 200, including a failed connection during the stop, is neither counted
          // nor logged by this test.
          if (!response.starts_with("HTTP/1.1 200 ")) continue;  // cut off by the stop
          ++answered;
          if (const size_t at = response.find("quibo_session="); at != std::string::npos) {
            // Copies 46 characters starting at the cookie's name into the next request's Cookie
            // header.
            cookie = "Cookie: " + response.substr(at, 46) + "\r\n";
          }
        }
      });
    }
    // SIGTERM is sent only after at least 300 answers, so the stop comes under load.
    ASSERT_TRUE(quibo::test::WaitUntil([&] { return answered >= 300; }, kPatience));
    // done is set only after the robot has exited, so the clients keep sending all through the
    // shutdown.
    EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
    done = true;
    for (std::thread& client : clients) client.join();
    const std::string output = robot.Output();
    size_t lines = 0;
    // Counts every chat line logged with status 200. The count must equal the 200s the clients
    // received: no answered request may go unlogged or be logged twice.
    for (size_t at = output.find(" POST /ajax.php 200 "); at != std::string::npos;
         at = output.find(" POST /ajax.php 200 ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(answered.load()));
    EXPECT_NE(output.find("SIGTERM received, stopping"), std::string::npos);
  }
}

// Each signal gets a fresh robot that has answered one request before it is told to stop, and it
// must exit with 0.
TEST(RobotProcess, StopsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    RobotProcess robot({"--listen", "127.0.0.1:0"});
    const int port = robot.WaitUntilListening();
    ASSERT_GT(port, 0) << robot.Output();
    ASSERT_TRUE(ClientFor(port).Post("/ajax.php", "para=%41", "text/plain"));
    EXPECT_EQ(robot.Finish(signal), 0) << strsignal(signal) << "\n" << robot.Output();
  }
}

TEST(RobotProcess, SaysSoAndFailsWhenTheAddressIsInUse) {
  RobotProcess first({"--listen", "127.0.0.1:0"});
  const int port = first.WaitUntilListening();
  ASSERT_GT(port, 0) << first.Output();
  // The second robot asks for the port the first already holds. It must exit non-zero and say the
  // address is in use.
  RobotProcess second({"--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_NE(second.Finish(), 0);
  EXPECT_NE(second.Output().find("already in use"), std::string::npos) << second.Output();
  // The first robot still answers.
  const auto res = ClientFor(port).Post("/ajax.php", "para=%41", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(first.Finish(SIGTERM), 0) << first.Output();
}

TEST(RobotProcess, CommandLine) {
  // Bad usage exits with 2 and --help with 0. In each case the output must contain the given text.
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    const char* output;
  } cases[] = {
      {{"--help"}, 0, "usage: quibo-robot"},
      {{"--listen"}, 2, "--listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1"}, 2, "--listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1:65536"}, 2, "--listen needs HOST:PORT"},
      {{"--listen", ":80"}, 2, "--listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1:-1"}, 2, "--listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1:+80"}, 2, "--listen needs HOST:PORT"},
      {{"--topics", "/nonexistent/topics.txt"}, 2, "cannot read the topics file"},
      {{"--topics", testing::TempDir()}, 2, "cannot read the topics file"},
      {{"--request-time", "0"}, 2, "--request-time needs whole seconds"},
      {{"--request-time=5s"}, 2, "--request-time needs whole seconds"},
      {{"--bogus"}, 2, "unknown argument '--bogus'"},
      {{"--listen", "unix:"}, 2, "--listen needs HOST:PORT or unix:PATH"},
      {{"--allow-host", ":7780"}, 2, "--allow-host needs a host name"},
      {{"--allow-host"}, 2, "--allow-host needs a host name"},
      {{"--allow-origin", "chat.example.org"}, 2, "--allow-origin needs an origin"},
      {{"--allow-origin", "https://chat.example.org/path"}, 2, "--allow-origin needs an origin"},
  };
  for (const auto& c : cases) {
    RobotProcess robot(c.arguments);
    // The failure message names only the first argument, which is enough to tell the cases apart.
    EXPECT_EQ(robot.Finish(), c.exitCode) << c.arguments[0];
    EXPECT_NE(robot.Output().find(c.output), std::string::npos) << robot.Output();
  }
}

// Only the wildcard address is reachable from other machines, and only it may produce the warning.
TEST(RobotProcess, WarnsOnceWhenOtherMachinesCanReachIt) {
  const struct {
    const char* address;
    bool warned;
  } cases[] = {{"127.0.0.1:0", false}, {"0.0.0.0:0", true}};
  for (const auto& c : cases) {
    RobotProcess robot({"--listen", c.address});
    // Waiting for "listening on" ensures any warning has been printed before the robot is stopped.
    EXPECT_NE(robot.WaitForLine("listening on"), "") << robot.Output();
    EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
    const std::string output = robot.Output();
    const size_t warning = output.find("reachable from other machines");
    EXPECT_EQ(warning != std::string::npos, c.warned) << c.address << ": " << output;
    if (warning != std::string::npos) {
      // A second search past the first match shows the warning appears only once.
      EXPECT_EQ(output.find("reachable", warning + 1), std::string::npos) << output;
    }
  }
}

// The port must be plain decimal digits from 0 to 65535, with no sign or space, and a host is
// required. A bracketed IPv6 host keeps its brackets.
TEST(ListenAddress, TakesAHostAndADecimalPort) {
  const struct {
    const char* text;
    std::optional<ListenAddress> expected;
  } cases[] = {
      {"127.0.0.1:0", ListenAddress{"127.0.0.1", 0}},
      {"localhost:65535", ListenAddress{"localhost", 65535}},
      {"[::1]:80", ListenAddress{"[::1]", 80}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1: 1", std::nullopt},
      {"127.0.0.1:1x", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseListenAddress(c.text);
    // An ASSERT, so that expected is dereferenced only when both it and parsed hold a value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected->host) << c.text;
      EXPECT_EQ(parsed->port, c.expected->port) << c.text;
    }
  }
}

TEST(RobotProcess, TopicsComeFromTheDataFileItIsGiven) {
  // The process id keeps the file name apart from the one any other test process might use in the
  // same temporary directory.
  const std::string path =
      testing::TempDir() + "quibo_robot_topics_" + std::to_string(getpid()) + ".txt";
  // The temporary stream is flushed and closed at the end of this statement, before the robot
  // reads the file.
  std::ofstream(path)
      << "[zebras]\nkeys: zebra, 斑马\nen: Stripes all the way down.\nzh: 斑马有条纹。\n";
  RobotProcess robot({"--listen=127.0.0.1:0", "--topics=" + path});
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  const struct {
    const char* message;
    const char* reply;
  } cases[] = {{"I saw a zebra", "Stripes all the way down."}, {"斑马", "斑马有条纹。"}};
  for (const auto& c : cases) {
    const auto res =
        ClientFor(port).Post("/ajax.php", "para=" + PercentEncode(c.message), "text/plain");
    ASSERT_TRUE(res) << c.message;
    // The reply must equal the topic's text exactly, with English and Chinese messages each
    // getting their own line.
    EXPECT_EQ(PercentDecode(res->body), c.reply) << c.message;
  }
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  // The file is removed only after the robot has exited.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quibo::robot
