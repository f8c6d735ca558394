// quibo-robot on demand, with the real quibo and the real robot on the test's
// X server: the robot starts when nothing listens at a local service and is
// gone, checked by its pid, after every way quibo can end; a robot already
// running is used and left alone; --no-robot starts nothing; a robot that
// never gets ready does not keep the window from opening.
#include "app/platform/robot_launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/program_window.h"
#include "app/testing/x11_client.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/wait_until.h"

namespace quibo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

constexpr xcb_keysym_t kEscape = 0xFF1B;
constexpr xcb_keysym_t kReturn = 0xFF0D;

// True once `pid` has ended: gone, or a zombie nobody has reaped yet.
bool HasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

bool EndsWithin(pid_t pid, std::chrono::seconds patience) {
  return test::WaitUntil([pid] { return HasEnded(pid); }, patience);
}

// The pid in quibo's "… quibo-robot (pid N) …" line; -1 when no such line came.
pid_t RobotPid(ChildProcess& quibo) {
  const auto line = quibo.WaitForLine(
      [](const std::string& l) { return l.find("quibo-robot (pid ") != std::string::npos; }, 60s);
  if (!line) return -1;
  return static_cast<pid_t>(std::stol(line->substr(line->find("(pid ") + 5)));
}

// How a test ends a quibo: as its user would (the close box, Esc), or as the
// system may (SIGTERM, SIGKILL).
enum class End { kCloseBox, kEsc, kSigterm, kSigkill };

// Ends `quibo`, whose window is `window`, that way; its exit code, or nothing
// when a signal ended it or it did not end.
std::optional<int> EndQuibo(test::X11Client& x11, ChildProcess& quibo, xcb_window_t window,
                            End how) {
  switch (how) {
    case End::kCloseBox:
      x11.RequestClose(window);
      break;
    case End::kEsc:
      // On a loaded machine the first key may come before the window has the
      // focus: Esc again until quibo ends.
      for (int attempt = 0; attempt < 10; ++attempt) {
        test::ClickIn(x11, window, test::kInputBoxX, test::kInputBoxY);
        x11.Type(kEscape);
        if (const auto code = quibo.WaitForExit(3s)) return code;
        if (!quibo.Running()) return std::nullopt;
      }
      break;
    case End::kSigterm:
      quibo.Signal(SIGTERM);
      break;
    case End::kSigkill:
      quibo.Signal(SIGKILL);
      break;
  }
  return quibo.WaitForExit(30s);
}

class RobotOnDemandTest : public testing::Test {
 protected:
  void SetUp() override {
    // Neither the developer's config file nor their environment takes part.
    std::string pattern = (fs::path(QUIBO_TEST_SCRATCH) / "robot-on-demand-XXXXXX").string();
    fs::create_directories(QUIBO_TEST_SCRATCH);
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    setenv("XDG_CONFIG_HOME", scratch_.c_str(), 1);
    setenv("XDG_DATA_HOME", scratch_.c_str(), 1);  // the history stays in the scratch folder
    unsetenv("QUIBO_SERVICE");
    port_ = test::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    // Just after a client was killed the server may turn a new one away
    // for a moment.
    const auto connected = [this] {
      if (!x11_->Connected()) x11_.emplace();
      return x11_->Connected();
    };
    ASSERT_TRUE(test::WaitUntil(connected, 20s, 50ms));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  [[nodiscard]] std::string Service() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<ChildProcess> StartQuibo(const std::string& program,
                                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{program, "--service", Service()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv);
  }

  std::string scratch_;
  int port_ = 0;
  std::optional<test::X11Client> x11_{std::in_place};
};

TEST_F(RobotOnDemandTest, TheStartedRobotEndsHoweverQuiboEnds) {
  struct Case {
    const char* name;
    End end;
    bool exchangeInFlight;
    std::optional<int> exitCode;  // nothing: ended by a signal
  } cases[] = {
      {"close box", End::kCloseBox, false, 0},
      {"Esc", End::kEsc, false, 0},
      {"close box with an exchange in flight", End::kCloseBox, true, 0},
      {"SIGTERM", End::kSigterm, false, std::nullopt},
      {"SIGKILL", End::kSigkill, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = test::FreeLoopbackPort();
    auto quibo = StartQuibo(QUIBO_PROGRAM);
    const pid_t robot = RobotPid(*quibo);
    ASSERT_GT(robot, 0) << quibo->Transcript();
    ASSERT_TRUE(SomethingAccepts("127.0.0.1", port_)) << quibo->Transcript();
    const xcb_window_t window = test::WindowOfProcess(*x11_, quibo->Pid());
    ASSERT_NE(window, 0u) << quibo->Transcript();

    if (c.exchangeInFlight) {
      // A stopped robot accepts the request and never answers it.
      kill(robot, SIGSTOP);
      ASSERT_TRUE(test::TypeIntoInputBox(*x11_, window, "a")) << quibo->Transcript();
      x11_->Type(kReturn);  // the close request comes after it, in the same order
    }
    EXPECT_EQ(EndQuibo(*x11_, *quibo, window, c.end), c.exitCode) << quibo->Transcript();
    EXPECT_TRUE(EndsWithin(robot, 30s)) << "quibo-robot " << robot << " outlived quibo";
    kill(robot, SIGKILL);  // whatever the outcome, nothing is left behind
  }
}

// Two quibo windows open at the same place: the one a test speaks to is
// raised and given the keyboard, as a user's click on it would.
void BringForward(test::X11Client& x11, xcb_window_t window) {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(x11.Connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(x11.Connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  std::free(
      xcb_get_input_focus_reply(x11.Connection(), xcb_get_input_focus(x11.Connection()), nullptr));
}

// The robot's answers in the transcript of `window` ("Quibo：" entries), once
// there are at least `count` of them; empty when they do not come in time.
std::vector<std::string> RobotAnswers(test::X11Client& x11, xcb_window_t window,
                                      std::size_t count) {
  BringForward(x11, window);
  const std::string label = "Quibo\xEF\xBC\x9A";  // "Quibo："
  std::vector<std::string> answers;
  const bool came = test::WaitUntil(
      [&] {
        const std::string shown =
            test::BoxText(x11, window, test::kTranscriptX, test::kTranscriptY);
        answers.clear();
        for (std::size_t at = shown.find(label); at != std::string::npos;
             at = shown.find(label, at + 1)) {
          const std::size_t start = at + label.size();
          answers.push_back(shown.substr(start, shown.find('\n', start) - start));
        }
        return answers.size() >= count && !answers.back().empty();
      },
      60s, 200ms);
  if (!came) answers.clear();
  return answers;
}

// Sends `message` from the chat window, with Enter in its input box.
void SendFrom(test::X11Client& x11, xcb_window_t window, const std::string& message) {
  BringForward(x11, window);
  ASSERT_TRUE(test::TypeIntoInputBox(x11, window, message)) << message;
  x11.Type(kReturn);
}

TEST_F(RobotOnDemandTest, ASecondQuiboKeepsTheRobotAndItsMemoryWhenTheFirstEnds) {
  const struct {
    const char* name;
    End end;
  } cases[] = {{"close box", End::kCloseBox},
               {"Esc", End::kEsc},
               {"SIGTERM", End::kSigterm},
               {"SIGKILL", End::kSigkill}};
  // Two windows on one display: Enter in each one's own input box.
  const std::vector<std::string> inWindow = {"--enter", "window"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = test::FreeLoopbackPort();
    auto first = StartQuibo(QUIBO_PROGRAM, inWindow);
    const pid_t robot = RobotPid(*first);
    ASSERT_GT(robot, 0) << first->Transcript();
    const xcb_window_t firstWindow = test::WindowOfProcess(*x11_, first->Pid());
    ASSERT_NE(firstWindow, 0u) << first->Transcript();
    auto second = StartQuibo(QUIBO_PROGRAM, inWindow);
    const xcb_window_t secondWindow = test::WindowOfProcess(*x11_, second->Pid());
    ASSERT_NE(secondWindow, 0u) << second->Transcript();
    SendFrom(*x11_, secondWindow, "my name is ann");  // typed keys carry no Shift
    ASSERT_EQ(RobotAnswers(*x11_, secondWindow, 1).size(), 1u) << second->Transcript();

    if (c.end == End::kEsc) BringForward(*x11_, firstWindow);
    (void)EndQuibo(*x11_, *first, firstWindow, c.end);
    ASSERT_FALSE(first->Running());

    SendFrom(*x11_, secondWindow, "what is my name");
    const std::vector<std::string> answers = RobotAnswers(*x11_, secondWindow, 2);
    ASSERT_EQ(answers.size(), 2u) << second->Transcript();
    EXPECT_NE(answers[1].find("ann"), std::string::npos) << answers[1];  // "You're ann, …"
    EXPECT_FALSE(HasEnded(robot)) << "the robot did not outlive the first quibo";
    EXPECT_EQ(second->Transcript().find("started quibo-robot"), std::string::npos)
        << second->Transcript();

    x11_->RequestClose(secondWindow);
    EXPECT_EQ(second->WaitForExit(30s), std::optional<int>(0)) << second->Transcript();
    EXPECT_TRUE(EndsWithin(robot, 10s)) << "quibo-robot " << robot << " outlived both quibos";
    kill(robot, SIGKILL);
    // The last quibo to close folded the history's log into its file.
    const std::string history = scratch_ + "/quibo/history.sqlite3";
    EXPECT_TRUE(fs::exists(history));
    EXPECT_FALSE(fs::exists(history + "-wal"));
    EXPECT_FALSE(fs::exists(history + "-shm"));
  }
}

TEST_F(RobotOnDemandTest, ARobotThatWentAwayIsStartedAgainAndTheMessageGoesOnce) {
  auto quibo = StartQuibo(QUIBO_PROGRAM, {"--enter", "window"});
  const pid_t first = RobotPid(*quibo);
  ASSERT_GT(first, 0) << quibo->Transcript();
  const xcb_window_t window = test::WindowOfProcess(*x11_, quibo->Pid());
  ASSERT_NE(window, 0u) << quibo->Transcript();
  kill(first, SIGKILL);
  ASSERT_TRUE(EndsWithin(first, 10s));
  SendFrom(*x11_, window, "hello");
  const pid_t second = RobotPid(*quibo);
  ASSERT_GT(second, 0) << quibo->Transcript();
  EXPECT_NE(second, first);
  const std::vector<std::string> answers = RobotAnswers(*x11_, window, 1);
  ASSERT_EQ(answers.size(), 1u) << quibo->Transcript();
  x11_->RequestClose(window);
  EXPECT_EQ(quibo->WaitForExit(30s), std::optional<int>(0)) << quibo->Transcript();
  std::size_t requests = 0;
  for (std::size_t at = quibo->Transcript().find("POST /ajax.php 200"); at != std::string::npos;
       at = quibo->Transcript().find("POST /ajax.php 200", at + 1)) {
    ++requests;
  }
  // The refused try reached nobody; the one after the robot's return is the
  // new robot's one request.
  EXPECT_EQ(requests, 1u) << quibo->Transcript();
  EXPECT_TRUE(EndsWithin(second, 10s));
  kill(second, SIGKILL);
}

TEST_F(RobotOnDemandTest, ARobotAlreadyRunningIsUsedAndLeftAlone) {
  ChildProcess robot({QUIBO_ROBOT, "--listen", Service()});
  ASSERT_TRUE(robot.WaitForLine(
      [](const std::string& l) { return l.starts_with("quibo-robot: listening on "); }, 30s))
      << robot.Transcript();
  auto quibo = StartQuibo(QUIBO_PROGRAM);
  const xcb_window_t window = test::WindowOfProcess(*x11_, quibo->Pid());
  ASSERT_NE(window, 0u) << quibo->Transcript();
  x11_->RequestClose(window);
  EXPECT_EQ(quibo->WaitForExit(30s), std::optional<int>(0)) << quibo->Transcript();
  EXPECT_EQ(quibo->Transcript().find("quibo-robot (pid "), std::string::npos)
      << quibo->Transcript();
  EXPECT_TRUE(robot.Signal(0)) << "the user's robot was stopped";
  EXPECT_TRUE(SomethingAccepts("127.0.0.1", port_));
}

TEST_F(RobotOnDemandTest, NoRobotStartsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string config;
  } cases[] = {
      {"--no-robot", {"--no-robot"}, ""},
      {"robot=false", {}, "robot=false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(scratch_ + "/quibo");
    std::ofstream(scratch_ + "/quibo/quibo.conf") << c.config;
    auto quibo = StartQuibo(QUIBO_PROGRAM, c.arguments);
    const xcb_window_t window = test::WindowOfProcess(*x11_, quibo->Pid());
    ASSERT_NE(window, 0u) << quibo->Transcript();
    EXPECT_FALSE(SomethingAccepts("127.0.0.1", port_));
    x11_->RequestClose(window);
    EXPECT_EQ(quibo->WaitForExit(30s), std::optional<int>(0)) << quibo->Transcript();
    EXPECT_EQ(quibo->Transcript().find("quibo-robot"), std::string::npos) << quibo->Transcript();
  }
}

// A copy of quibo in a folder of its own, with `robotScript` as the robot
// beside it (where quibo looks first).
std::string QuiboWithRobot(const std::string& folder, const std::string& robotScript) {
  fs::create_directories(folder);
  const std::string program = folder + "/quibo";
  std::error_code error;
  fs::create_hard_link(QUIBO_PROGRAM, program, error);
  if (error) fs::copy_file(QUIBO_PROGRAM, program);
  std::ofstream(folder + "/quibo-robot") << robotScript;
  fs::permissions(folder + "/quibo-robot", fs::perms::owner_all);
  return program;
}

TEST_F(RobotOnDemandTest, ARobotThatIsNotReadyDoesNotKeepTheWindowAway) {
  struct Case {
    const char* name;
    const char* script;
    std::string line;  // quibo's line about it
    bool waitsFullPatience;
  } cases[] = {
      {"silent", "#!/bin/sh\nexec sleep 120\n", "): it did not say it was listening within 5 s",
       true},
      {"ends at once", "#!/bin/sh\necho 'quibo-robot: cannot listen' >&2\nexit 3\n",
       "quibo-robot: it ended before it was listening, with exit code 3", false},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program =
        QuiboWithRobot(scratch_ + "/bin" + std::to_string(folder++), c.script);
    const auto started = std::chrono::steady_clock::now();
    auto quibo = StartQuibo(program);
    const auto said = quibo->WaitForLine(
        [&](const std::string& l) { return l.find(c.line) != std::string::npos; }, 60s);
    ASSERT_TRUE(said) << quibo->Transcript();
    const xcb_window_t window = test::WindowOfProcess(*x11_, quibo->Pid());
    ASSERT_NE(window, 0u) << quibo->Transcript();
    if (c.waitsFullPatience) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 5s) << "quibo waited less than 5 s";
    }
    x11_->RequestClose(window);
    EXPECT_EQ(quibo->WaitForExit(30s), std::optional<int>(0)) << quibo->Transcript();
    if (const auto at = said->find("(pid "); at != std::string::npos) {
      const pid_t robot = std::stoi(said->substr(at + 5));
      EXPECT_TRUE(EndsWithin(robot, 30s)) << "the silent robot " << robot << " outlived quibo";
      kill(robot, SIGKILL);
    }
  }
}

TEST(IsLoopbackHost, LoopbackNamesAndAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true},    {"localhost", true},    {"LocalHost", true},
      {"::1", true},        {"128.0.0.1", false},   {"10.0.0.1", false},    {"0.0.0.0", false},
      {"h.example", false}, {"localhost.x", false}, {"127.0.0.1.x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(FindRobotProgram, BesideQuiboFirstThenTheInstalledLibexec) {
  const fs::path root = fs::path(QUIBO_TEST_SCRATCH) / "find-robot";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "libexec/quibo");
  auto executable = [](const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  const std::string bin = (root / "bin").string();
  EXPECT_EQ(FindRobotProgram(bin), std::nullopt);
  std::ofstream(root / "libexec/quibo/quibo-robot") << "not executable";
  EXPECT_EQ(FindRobotProgram(bin), std::nullopt);
  executable(root / "libexec/quibo/quibo-robot");
  EXPECT_EQ(FindRobotProgram(bin), (root / "libexec/quibo/quibo-robot").string());
  executable(root / "bin/quibo-robot");
  EXPECT_EQ(FindRobotProgram(bin), (root / "bin/quibo-robot").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace quibo
