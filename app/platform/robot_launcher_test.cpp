// quibo-robot on demand, with the real quibo and the real robot on the test's
// X server: the robot starts when nothing listens at a local service and is
// gone, checked by its pid, after every way quibo can end; a robot already
// running is used and left alone; --no-robot starts nothing; a robot that
// never gets ready does not keep the window from opening.
#include "app/platform/robot_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A service nobody answers: the failed exchange's line is said in the
// user's language; the window stays as it is.
TEST_F(RobotOnDemandTest, AFailedExchangeIsSaidInTheUsersLanguage) {
  const struct {
    const char* language;
    const char* reason;
  } cases[] = {{"C.UTF-8", "connection refused"},
               {"zh_CN.UTF-8", "连接被拒绝"},
               {"zh_TW.UTF-8", "連線被拒絕"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    test::ChildOptions options;
    options.environment = {{"LANGUAGE", std::nullopt},
                           {"LC_ALL", std::nullopt},
                           {"LC_MESSAGES", std::nullopt},
                           {"LANG", c.language}};
    ChildProcess quibo(
        {QUIBO_PROGRAM, "--service", Service(), "--no-robot", "--no-history", "--enter", "window"},
        std::move(options));
    const xcb_window_t window = test::WindowOfProcess(*x11_, quibo.Pid());
    ASSERT_NE(window, 0u) << quibo.Transcript();
    SendFrom(*x11_, window, "hello");
    const std::string line = "quibo: http://" + Service() + "/ajax.php: " + c.reason;
    EXPECT_TRUE(quibo.WaitForLine([&](const std::string& l) { return l == line; }, 60s))
        << quibo.Transcript();
    x11_->RequestClose(window);
    EXPECT_EQ(quibo.WaitForExit(30s), std::optional<int>(0)) << quibo.Transcript();
  }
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

// Other accounts, played by the account nobody: programs run as it through
// setpriv, and sockets of its own from a child that has become it. Only
// root may do either.
constexpr uid_t kNobody = 65534;

// Why a test cannot play another account here; empty when it can.
std::string CannotPlayAnotherAccount() {
  if (geteuid() != 0) return "only root may run programs as another account (nobody)";
  const std::string setpriv = QUIBO_SETPRIV;
  if (setpriv.empty() || setpriv.ends_with("NOTFOUND")) return "setpriv is not installed";
  return {};
}

// `argv` run as nobody, with no groups of ours.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  const std::string account = std::to_string(kNobody);
  argv.insert(argv.begin(),
              {QUIBO_SETPRIV, "--reuid=" + account, "--regid=" + account, "--clear-groups", "--"});
  return argv;
}

// In a child between fork and its end: becomes nobody; false when it cannot.
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// A socket listening on 127.0.0.1:`port`, close-on-exec, that a socket of
// another process may take over once it is closed, while a connection it
// accepted is still open; -1 when it cannot listen.
int ListenOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A child of nobody listening on 127.0.0.1:`port` that passes on every byte
// a connection brings (a bare connection brings none).
class OtherAccountListener {
 public:
  explicit OtherAccountListener(int port) {
    int ready[2], report[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) Serve(port, ready[1], report[1]);
    close(ready[1]);
    close(report[1]);
    report_ = report[0];
    fcntl(report_, F_SETFL, O_NONBLOCK);
    char said = 0;
    listening_ = read(ready[0], &said, 1) == 1 && said == '1';
    close(ready[0]);
  }
  ~OtherAccountListener() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
  }
  OtherAccountListener(const OtherAccountListener&) = delete;
  OtherAccountListener& operator=(const OtherAccountListener&) = delete;

  [[nodiscard]] bool Listening() const { return listening_; }
  // Every byte sent to it so far.
  std::string Received() {
    char buffer[4096];
    for (ssize_t got; (got = read(report_, buffer, sizeof buffer)) > 0;) {
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    return received_;
  }

 private:
  [[noreturn]] static void Serve(int port, int ready, int report) {
    // Nothing of the test's own stays open here: a connection the test
    // closes must close.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != ready && fd != report) close(fd);
    }
    // The socket is made by nobody: the kernel's table names its maker.
    const int fd = BecomeNobody() ? ListenOnLoopback(port) : -1;
    const bool listening = fd >= 0;
    (void)!write(ready, listening ? "1" : "0", 1);
    if (!listening) _exit(1);
    for (;;) {
      const int connection = accept(fd, nullptr, nullptr);
      if (connection < 0) continue;
      char buffer[4096];
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got > 0) (void)!write(report, buffer, static_cast<std::size_t>(got));
      close(connection);
    }
  }

  pid_t child_ = -1;
  int report_ = -1;
  bool listening_ = false;
  std::string received_;
};

// The errno with which nobody's connect() to the unix socket at `path`
// fails; 0 when nobody gets through.
int NobodyConnectError(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (!BecomeNobody()) _exit(255);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folders of one account's desktop session, each the account's own:
// home, runtime folder (0700), config, data and cache.
class AccountSession {
 public:
  explicit AccountSession(uid_t account) {
    std::string pattern = "/tmp/quibo-account-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* folder : {"", "/home", "/run", "/config", "/data", "/cache"}) {
      const std::string path = root_ + folder;
      mkdir(path.c_str(), 0700);
      chmod(path.c_str(), 0700);
      (void)!chown(path.c_str(), account, account);
    }
  }
  ~AccountSession() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  [[nodiscard]] bool Made() const { return !root_.empty(); }
  [[nodiscard]] std::string RobotSocket() const { return root_ + "/run/quibo/robot.sock"; }

  // quibo's options for this session on `display`: no service named.
  [[nodiscard]] test::ChildOptions QuiboOptions(const std::string& display) const {
    test::ChildOptions options;
    options.environment = {{"HOME", root_ + "/home"},
                           {"XDG_RUNTIME_DIR", root_ + "/run"},
                           {"XDG_CONFIG_HOME", root_ + "/config"},
                           {"XDG_DATA_HOME", root_ + "/data"},
                           {"XDG_CACHE_HOME", root_ + "/cache"},
                           {"DISPLAY", display},
                           {"QUIBO_SERVICE", std::nullopt}};
    options.stopSignal = SIGTERM;
    return options;
  }

 private:
  std::string root_;
};

// DISPLAY set to another X server for as long as this lives: the test's own
// helpers (the clipboard's reader) connect to $DISPLAY.
class DisplayChanged {
 public:
  explicit DisplayChanged(const std::string& display) : old_(std::getenv("DISPLAY")) {
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayChanged() { setenv("DISPLAY", old_.c_str(), 1); }
  DisplayChanged(const DisplayChanged&) = delete;
  DisplayChanged& operator=(const DisplayChanged&) = delete;

 private:
  std::string old_;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AccountsTest : public RobotOnDemandTest {
 protected:
  void SetUp() override {
    if (const std::string why = CannotPlayAnotherAccount(); !why.empty()) GTEST_SKIP() << why;
#ifndef QUIBO_DEFAULT_IS_OWN_ROBOT
    GTEST_SKIP() << "this build's CHAT_SERVICE_HOST names a service: no robot of the user's own";
#endif
    RobotOnDemandTest::SetUp();
  }
};

TEST_F(AccountsTest, AnotherAccountCannotReachTheUsersRobotAndTheUserIsStillAnswered) {
  const AccountSession mine(geteuid());
  ASSERT_TRUE(mine.Made());
  ChildProcess quibo({QUIBO_PROGRAM, "--enter", "window"},
                     mine.QuiboOptions(std::getenv("DISPLAY")));
  const pid_t robot = RobotPid(quibo);
  ASSERT_GT(robot, 0) << quibo.Transcript();
  struct stat folder {
  }, socket{};
  ASSERT_EQ(stat(fs::path(mine.RobotSocket()).parent_path().c_str(), &folder), 0);
  ASSERT_EQ(lstat(mine.RobotSocket().c_str(), &socket), 0) << quibo.Transcript();
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0600u);

  EXPECT_EQ(NobodyConnectError(mine.RobotSocket()), EACCES);

  const xcb_window_t window = test::WindowOfProcess(*x11_, quibo.Pid());
  ASSERT_NE(window, 0u) << quibo.Transcript();
  SendFrom(*x11_, window, "hello");
  EXPECT_EQ(RobotAnswers(*x11_, window, 1).size(), 1u) << quibo.Transcript();
  x11_->RequestClose(window);
  EXPECT_EQ(quibo.WaitForExit(30s), std::optional<int>(0)) << quibo.Transcript();
  EXPECT_TRUE(EndsWithin(robot, 15s)) << "quibo-robot " << robot << " outlived quibo";
  kill(robot, SIGKILL);
}

TEST_F(AccountsTest, TwoAccountsAreEachAnsweredByTheirOwnRobot) {
  const AccountSession mine(geteuid()), theirs(kNobody);
  ASSERT_TRUE(mine.Made() && theirs.Made());
  // Their own X server, as their own desktop session would have.
  ChildProcess xvfb(AsNobody({QUIBO_XVFB, "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                              "-screen", "0", "1280x1024x24"}));
  const auto number = xvfb.WaitForLine(
      [](const std::string& l) {
        return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
      },
      30s);
  ASSERT_TRUE(number) << xvfb.Transcript();
  const std::string theirDisplay = ":" + *number;

  ChildProcess myQuibo({QUIBO_PROGRAM, "--enter", "window"},
                       mine.QuiboOptions(std::getenv("DISPLAY")));
  ChildProcess theirQuibo(AsNobody({QUIBO_PROGRAM, "--enter", "window"}),
                          theirs.QuiboOptions(theirDisplay));
  const pid_t myRobot = RobotPid(myQuibo);
  const pid_t theirRobot = RobotPid(theirQuibo);
  ASSERT_GT(myRobot, 0) << myQuibo.Transcript();
  ASSERT_GT(theirRobot, 0) << theirQuibo.Transcript();
  EXPECT_NE(myRobot, theirRobot);
  struct stat socket {};
  ASSERT_EQ(lstat(theirs.RobotSocket().c_str(), &socket), 0) << theirQuibo.Transcript();
  EXPECT_EQ(socket.st_uid, kNobody);

  // Each says who they are and asks it back, both windows open at once.
  const xcb_window_t myWindow = test::WindowOfProcess(*x11_, myQuibo.Pid());
  ASSERT_NE(myWindow, 0u) << myQuibo.Transcript();
  SendFrom(*x11_, myWindow, "my name is ann");
  ASSERT_EQ(RobotAnswers(*x11_, myWindow, 1).size(), 1u) << myQuibo.Transcript();
  {
    const DisplayChanged toTheirs(theirDisplay);
    test::X11Client theirX11;
    ASSERT_TRUE(theirX11.Connected());
    const xcb_window_t theirWindow = test::WindowOfProcess(theirX11, theirQuibo.Pid());
    ASSERT_NE(theirWindow, 0u) << theirQuibo.Transcript();
    SendFrom(theirX11, theirWindow, "my name is bob");
    ASSERT_EQ(RobotAnswers(theirX11, theirWindow, 1).size(), 1u) << theirQuibo.Transcript();
    SendFrom(theirX11, theirWindow, "what is my name");
    const std::vector<std::string> answers = RobotAnswers(theirX11, theirWindow, 2);
    ASSERT_EQ(answers.size(), 2u) << theirQuibo.Transcript();
    EXPECT_NE(answers[1].find("bob"), std::string::npos) << answers[1];
    // On a loaded machine a close request has been seen to go unheeded
    // once in a few runs: it is asked again, as a user would click again.
    for (int attempt = 0; attempt < 3 && theirQuibo.Running(); ++attempt) {
      theirX11.RequestClose(theirWindow);
      if (theirQuibo.WaitForExit(10s)) break;
    }
  }
  SendFrom(*x11_, myWindow, "what is my name");
  const std::vector<std::string> myAnswers = RobotAnswers(*x11_, myWindow, 2);
  ASSERT_EQ(myAnswers.size(), 2u) << myQuibo.Transcript();
  EXPECT_NE(myAnswers[1].find("ann"), std::string::npos) << myAnswers[1];
  x11_->RequestClose(myWindow);
  EXPECT_EQ(theirQuibo.WaitForExit(30s), std::optional<int>(0)) << theirQuibo.Transcript();
  EXPECT_EQ(myQuibo.WaitForExit(30s), std::optional<int>(0)) << myQuibo.Transcript();
  // Each quibo passes its own robot's log on: each robot logged the two
  // messages of its own user, and none of the other's.
  EXPECT_EQ(CountOf(myQuibo.Transcript(), "POST /ajax.php 200"), 2u) << myQuibo.Transcript();
  EXPECT_EQ(CountOf(theirQuibo.Transcript(), "POST /ajax.php 200"), 2u) << theirQuibo.Transcript();
  EXPECT_TRUE(EndsWithin(myRobot, 15s));
  EXPECT_TRUE(EndsWithin(theirRobot, 15s));
  kill(myRobot, SIGKILL);
  kill(theirRobot, SIGKILL);
}

TEST_F(AccountsTest, TheSocketGoneAndAnotherAccountOnTheOldPortGetsNothing) {
  OtherAccountListener oldPort(7780);  // where the robot listened before it had a socket
  if (!oldPort.Listening()) GTEST_SKIP() << "127.0.0.1:7780 is taken on this machine";
  const AccountSession mine(geteuid());
  ASSERT_TRUE(mine.Made());
  ChildProcess quibo({QUIBO_PROGRAM, "--enter", "window"},
                     mine.QuiboOptions(std::getenv("DISPLAY")));
  const pid_t first = RobotPid(quibo);
  ASSERT_GT(first, 0) << quibo.Transcript();
  const xcb_window_t window = test::WindowOfProcess(*x11_, quibo.Pid());
  ASSERT_NE(window, 0u) << quibo.Transcript();
  kill(first, SIGKILL);
  ASSERT_TRUE(EndsWithin(first, 10s));
  fs::remove(mine.RobotSocket());

  SendFrom(*x11_, window, "hello");
  const pid_t second = RobotPid(quibo);  // brought back, on the socket again
  ASSERT_GT(second, 0) << quibo.Transcript();
  EXPECT_EQ(RobotAnswers(*x11_, window, 1).size(), 1u) << quibo.Transcript();
  EXPECT_EQ(oldPort.Received(), "");
  x11_->RequestClose(window);
  EXPECT_EQ(quibo.WaitForExit(30s), std::optional<int>(0)) << quibo.Transcript();
  EXPECT_TRUE(EndsWithin(second, 15s));
  kill(second, SIGKILL);
}

// A loopback service of the user's own that is no robot, standing in for a
// robot that dies while it holds a request: it takes one request, stops
// listening, lets the test have its port taken, and only then hangs up
// without an answer. It never answers anything.
class DyingService {
 public:
  explicit DyingService(int port) {
    listener_ = ListenOnLoopback(port);
    listening_ = listener_ >= 0;
    if (listening_) thread_ = std::thread([this] { Serve(); });
  }
  ~DyingService() {
    HangUp();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  DyingService(const DyingService&) = delete;
  DyingService& operator=(const DyingService&) = delete;

  [[nodiscard]] bool Listening() const { return listening_; }
  // The first request that came, once its port is free again; nothing when
  // none came in time.
  std::optional<std::string> AwaitRequest() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 60s, [this] { return stoppedListening_; })) return std::nullopt;
    return request_;
  }
  void HangUp() {
    std::lock_guard lock(mutex_);
    hangUp_ = true;
    changed_.notify_all();
  }

 private:
  void Serve() {
    std::string request;
    int connection = -1;
    // quibo's start-up connects without a word to see whether anything
    // listens: such connections are passed over.
    while (request.empty()) {
      if (connection >= 0) close(connection);
      connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[4096];
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got > 0) request.assign(buffer, static_cast<std::size_t>(got));
    }
    close(listener_);
    listener_ = -1;
    std::unique_lock lock(mutex_);
    request_ = request;
    stoppedListening_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return hangUp_; });
    close(connection);
  }

  int listener_ = -1;
  bool listening_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string request_;
  bool stoppedListening_ = false;
  bool hangUp_ = false;
};

TEST_F(AccountsTest, ARetryNeverGoesToAnotherAccountThatTookThePort) {
  DyingService service(port_);
  ASSERT_TRUE(service.Listening());
  auto quibo = StartQuibo(QUIBO_PROGRAM, {"--enter", "window"});
  const xcb_window_t window = test::WindowOfProcess(*x11_, quibo->Pid());
  ASSERT_NE(window, 0u) << quibo->Transcript();
  SendFrom(*x11_, window, "hello");
  const std::optional<std::string> request = service.AwaitRequest();
  ASSERT_TRUE(request) << quibo->Transcript();
  // What quibo sent the service it found: the message, and no request to
  // serve quibo (only a robot of the user's own is asked that).
  EXPECT_TRUE(request->starts_with("POST /ajax.php ")) << *request;

  OtherAccountListener other(port_);
  ASSERT_TRUE(other.Listening());
  service.HangUp();
  EXPECT_TRUE(quibo->WaitForLine(
      [](const std::string& l) {
        return l.find("not sent: another user's program listens there") != std::string::npos;
      },
      60s))
      << quibo->Transcript();
  EXPECT_EQ(other.Received(), "");
  x11_->RequestClose(window);
  EXPECT_EQ(quibo->WaitForExit(30s), std::optional<int>(0)) << quibo->Transcript();
  EXPECT_EQ(quibo->Transcript().find("quibo-robot (pid "), std::string::npos)
      << "no robot was started: something listened there each time";
}

}  // namespace
}  // namespace quibo
