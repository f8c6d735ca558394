// The engine bridge as the real quibo-robot executable runs it: options,
// the settings file, the key from the environment, the reply relayed over
// HTTP, and the log, against an engine of our own on loopback.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

// Bounds for waiting on the child; reaching one is a failure, not a timing.
constexpr auto kPatience = std::chrono::seconds(60);

// quibo-robot with `arguments`, its output read line by line.
class Robot {
 public:
  explicit Robot(std::vector<std::string> arguments)
      : child_(WithExecutable(std::move(arguments))) {}

  // The port of the readiness line, or 0 when the robot never got ready.
  int WaitUntilListening() {
    const std::string line = WaitForLine("listening on 127.0.0.1:");
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  }
  // The next output line holding `text`; empty when the output ends first.
  std::string WaitForLine(std::string_view text) {
    return child_
        .WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                     kPatience)
        .value_or("");
  }
  // Exit code after `signal` (0 sends none); -1 when it did not exit normally in time.
  int Finish(int signal = 0) {
    if (signal != 0) child_.Signal(signal);
    return child_.WaitForExit(kPatience).value_or(-1);
  }
  std::string Output() const { return child_.Transcript(); }

  // The decoded answer to `message`, checked to come as every answer does.
  std::string Ask(int port, const std::string& message) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(kPatience);
    const auto res = client.Post("/ajax.php", "para=" + PercentEncode(message),
                                 "application/x-www-form-urlencoded");
    if (!res || res->status != 200) return "(no answer)";
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(std::regex_match(res->body, std::regex("(%[0-9A-F]{2})+"))) << res->body;
    return PercentDecode(res->body);
  }

 private:
  static std::vector<std::string> WithExecutable(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUIBO_ROBOT_EXECUTABLE);
    return arguments;
  }
  test::ChildProcess child_;
};

// A settings directory of the test's own, so that no robot.conf of the
// machine's user takes part; `conf` is written as quibo/robot.conf.
class ConfigHome {
 public:
  explicit ConfigHome(const std::string& conf = "") {
    dir_ = testing::TempDir() + "quibo_robot_config_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_ + "/quibo");
    if (!conf.empty()) std::ofstream(dir_ + "/quibo/robot.conf") << conf;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~ConfigHome() {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

 private:
  std::string dir_;
};

TEST(RobotWithEngine, CommandLine) {
  const ConfigHome home;
  const struct {
    std::vector<std::string> arguments;
    const char* output;
  } cases[] = {
      {{"--engine"}, "--engine needs a URL"},
      {{"--engine", "http://127.0.0.1:9"}, "the engine needs a model"},
      {{"--engine-addresses", "example.org:11434"}, "HOST:PORT addresses on this machine"},
      {{"--engine", "ftp://127.0.0.1:9", "--model", "m"}, "must start with http"},
      {{"--key", "sk-123"}, "set QUIBO_ENGINE_KEY instead"},
      {{"--api-key=sk-123"}, "set QUIBO_ENGINE_KEY instead"},
      {{"--context", "many"}, "--context needs the engine's context length in tokens"},
      {{"--context", "100"}, "--context needs the engine's context length in tokens"},
      {{"--engine-key-fd", "three"}, "--engine-key-fd needs an open file descriptor's number"},
      {{"--engine-key-fd", "99"}, "cannot read the engine key from fd 99"},
      {{"--engine-key-file"}, "--engine-key-file needs a file name"},
  };
  for (const auto& c : cases) {
    Robot robot(c.arguments);
    EXPECT_EQ(robot.Finish(), 2) << c.arguments[0];
    EXPECT_NE(robot.Output().find(c.output), std::string::npos) << robot.Output();
  }
  Robot help({"--help"});
  EXPECT_EQ(help.Finish(), 0);
  for (const char* mention : {"--engine URL",
                              "--model NAME",
                              "--context TOKENS",
                              "context=",
                              "QUIBO_ENGINE_KEY",
                              "--engine-key-file FILE",
                              "--engine-key-fd FD",
                              "engine_key_file=",
                              "mode 0600",
                              "--engine auto",
                              "--engine-addresses LIST",
                              "engine_addresses=",
                              "127.0.0.1:11434",
                              "robot.conf",
                              "llama.cpp",
                              "Ollama",
                              "45 s",
                              "30 s",
                              "5 minutes",
                              "30 idle minutes"}) {
    EXPECT_NE(help.Output().find(mention), std::string::npos) << mention;
  }
}

TEST(RobotWithEngine, RelaysTheEnginesReplySendsTheKeyAndNeverLogsIt) {
  const std::string key = "sk-never-in-the-log-7f3a";
  test::LoopbackServer engine(test::ReplyInTurn(
      {test::OkReply(R"({"choices":[{"message":{"role":"assistant","content":"来自引擎的回答"}}]})",
                     "Content-Type: application/json\r\n"),
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: "
        "25\r\n\r\nsk-never-in-the-log-7f3a!"}}));
  const ConfigHome home;
  // As `export QUIBO_ENGINE_KEY=$(cat keyfile)` leaves it: the line break is not the key's.
  setenv("QUIBO_ENGINE_KEY", (key + "\n").c_str(), 1);
  Robot robot({"--listen", "127.0.0.1:0", "--engine", engine.Url("/"), "--model", "m1"});
  unsetenv("QUIBO_ENGINE_KEY");
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  EXPECT_EQ(robot.Ask(port, "给我讲讲大海"), "来自引擎的回答");
  EXPECT_EQ(robot.Ask(port, "tell me about the sea"),
            "Sorry, I can't answer that right now. Please try again in a moment.");
  EXPECT_NE(robot.WaitForLine("engine: the engine answered HTTP 500"), "") << robot.Output();
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  const auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_NE(test::RequestHead(request).find("Authorization: Bearer " + key + "\r\n"),
              std::string::npos)
        << request;
  }
  EXPECT_EQ(robot.Output().find(key), std::string::npos) << robot.Output();
}

// An engine that never answers must not hold the robot past a stop: the
// request in flight is given up, far sooner than the engine's 45 s limit.
TEST(RobotWithEngine, StopsAtOnceWhileTheEngineIsSilent) {
  test::LoopbackServer engine(test::ReplyInTurn({{"", test::ServerReply::After::kStall}}));
  const ConfigHome home;
  Robot robot({"--listen", "127.0.0.1:0", "--engine", engine.Url("/"), "--model", "m"});
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  std::thread asker([&robot, port] { (void)robot.Ask(port, "tell me about the sea"); });
  const auto asked = std::chrono::steady_clock::now();
  while (engine.Requests().empty() && std::chrono::steady_clock::now() - asked < kPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(engine.Requests().size(), 1u) << robot.Output();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10)) << robot.Output();
  asker.join();
}

TEST(RobotWithEngine, RefusesAKeyThatWouldBreakTheRequestsHeaders) {
  const ConfigHome home;
  setenv("QUIBO_ENGINE_KEY", "sk-1\r\nX-Injected: yes", 1);
  Robot robot({"--listen", "127.0.0.1:0", "--engine", "http://127.0.0.1:9", "--model", "m"});
  unsetenv("QUIBO_ENGINE_KEY");
  EXPECT_EQ(robot.Finish(), 2);
  EXPECT_NE(robot.Output().find("QUIBO_ENGINE_KEY holds a control character"), std::string::npos)
      << robot.Output();
  EXPECT_EQ(robot.Output().find("sk-1"), std::string::npos) << robot.Output();
}

// A key file named in robot.conf: one that others may read ends the robot
// with one line; the user's own with mode 0600 gives the key it sends.
TEST(RobotWithEngine, TakesTheKeyFromAKeyFileOnlyWhenNobodyElseMayReadIt) {
  const std::string key = "sk-from-the-key-file-91c2";
  test::LoopbackServer engine(test::ReplyInTurn(
      {test::OkReply(R"({"choices":[{"message":{"content":"with the file's key"}}]})")}));
  const std::string keyFile = testing::TempDir() + "quibo_engine_key_" + std::to_string(getpid());
  std::ofstream(keyFile) << key << "\n";
  const ConfigHome home("engine=" + engine.Url("/") + "\nmodel=m\nengine_key_file=" + keyFile +
                        "\n");
  setenv("QUIBO_ENGINE_KEY", "sk-from-the-environment", 1);
  chmod(keyFile.c_str(), 0644);
  {
    Robot robot({"--listen", "127.0.0.1:0"});
    EXPECT_EQ(robot.Finish(), 2);
    EXPECT_EQ(robot.Output(), "quibo-robot: the key file " + keyFile +
                                  " is not used: its mode is 0644, others may read it; chmod "
                                  "600 it\n");
  }
  chmod(keyFile.c_str(), 0600);
  Robot robot({"--listen", "127.0.0.1:0"});
  unsetenv("QUIBO_ENGINE_KEY");
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  EXPECT_EQ(robot.Ask(port, "hello robot"), "with the file's key");
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  ASSERT_EQ(engine.Requests().size(), 1u);
  EXPECT_NE(test::RequestHead(engine.Requests()[0]).find("Authorization: Bearer " + key + "\r\n"),
            std::string::npos);
  EXPECT_NE(robot.Output().find("with the key from the key file " + keyFile), std::string::npos)
      << robot.Output();
  EXPECT_EQ(robot.Output().find(key), std::string::npos) << robot.Output();
  std::filesystem::remove(keyFile);
}

TEST(RobotWithEngine, TakesTheEngineFromItsSettingsFileUnlessTheCommandLineSaysOtherwise) {
  test::LoopbackServer engine(test::ReplyInTurn(
      {test::OkReply(R"({"choices":[{"message":{"content":"from the file's engine"}}]})")}));
  const ConfigHome home("# robot settings\nengine=" + engine.Url("/v1") +
                        "\nmodel=from-file\nkey=x\n");
  {
    Robot robot({"--listen", "127.0.0.1:0"});
    const int port = robot.WaitUntilListening();
    ASSERT_GT(port, 0) << robot.Output();
    EXPECT_EQ(robot.Ask(port, "hello robot"), "from the file's engine");
    EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
    EXPECT_NE(robot.Output().find("answering with the engine at " +
                                  engine.Url("/v1/chat/completions") + " (model from-file)"),
              std::string::npos)
        << robot.Output();
    EXPECT_NE(robot.Output().find("line 4: an engine key is not read from this file"),
              std::string::npos)
        << robot.Output();
  }
  Robot robot({"--listen", "127.0.0.1:0", "--model", "from-command-line"});
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  EXPECT_EQ(robot.Ask(port, "hello again"), "from the file's engine");
  EXPECT_NE(test::RequestBody(engine.Requests().back()).find("\"from-command-line\""),
            std::string::npos);
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  EXPECT_NE(robot.Output().find("(model from-command-line)"), std::string::npos) << robot.Output();
}

}  // namespace
}  // namespace quibo::robot
