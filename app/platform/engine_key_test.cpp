// The engine key with the desktop's real Secret Service: Debian's
// gnome-keyring-daemon on this test's private session bus, its login
// keyring made and unlocked at its start. `quibo --set-engine-key` stores
// the key, secret-tool reads it back; quibo started with --engine starts its
// robot, which sends the key to an engine of the test's own, while the key
// shows on no command line and in no log. Without the service, storing
// fails with one line. Run on a private session whose bus starts nothing:
//   private_session.sh --config-file=BUS.conf -- app_engine_key_test
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/program_window.h"
#include "app/testing/x11_client.h"
#include "robot/testing/stand_in_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_folder.h"
#include "tests/support/wait_until.h"

namespace quibo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr xcb_keysym_t kReturn = 0xFF0D;
constexpr char kKey[] = "sk-quibo-test-4d9e1b7c";

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every process's command line now, NULs as blanks.
std::vector<std::string> EveryCommandLine() {
  std::vector<std::string> lines;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return lines;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string line = FileText(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    lines.push_back(std::move(line));
  }
  closedir(proc);
  return lines;
}

// The pid in quibo's "… quibo-robot (pid N) …" line; -1 when no such line came.
pid_t RobotPid(ChildProcess& quibo) {
  const auto line = quibo.WaitForLine(
      [](const std::string& l) { return l.find("quibo-robot (pid ") != std::string::npos; }, 60s);
  if (!line) return -1;
  return static_cast<pid_t>(std::stol(line->substr(line->find("(pid ") + 5)));
}

// A home of the test's own: no file of the developer's takes part, and the
// keyring's files are made there.
class EngineKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Made());
    for (const char* name : {"home", "data", "config"}) {
      std::filesystem::create_directories(folder_.Path(name));
    }
    setenv("HOME", folder_.Path("home").c_str(), 1);
    setenv("XDG_DATA_HOME", folder_.Path("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder_.Path("config").c_str(), 1);
    unsetenv("QUIBO_SERVICE");
    unsetenv("QUIBO_ENGINE_KEY");
    std::ofstream(KeyInput()) << kKey << "\n";
    chmod(KeyInput().c_str(), 0600);
  }

  // The file the key is typed from: on no command line of the test's own.
  [[nodiscard]] std::string KeyInput() const { return folder_.Path("key-input"); }

  // `quibo --set-engine-key URL < key-input`, with `environment`'s changes.
  std::unique_ptr<ChildProcess> SetKey(
      const std::string& url,
      std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --set-engine-key \"$1\" <\"$2\"",
                                 QUIBO_PROGRAM, url, KeyInput()},
        test::ChildOptions{.outputFile = {}, .environment = std::move(environment)});
  }

  // gnome-keyring-daemon on the session bus, its login keyring unlocked
  // with the password on its stdin; false when it did not take the name.
  bool StartKeyring() {
    // Its password comes from a file, so that the daemon itself is the
    // child that is stopped (a shell's pipe would leave it behind).
    std::ofstream(folder_.Path("keyring-password")) << "quibo-test";
    keyring_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec gnome-keyring-daemon --unlock --components=secrets "
                                 "--foreground <\"$0\"",
                                 folder_.Path("keyring-password")},
        test::ChildOptions{.outputFile = {}, .stopSignal = SIGTERM, .stopPatience = 5s});
    return test::WaitUntil([] { return SecretServiceOwned(); }, 20s, 50ms);
  }

  // The keyring gone from the bus, so that the next test's finds the name free.
  void TearDown() override {
    if (!keyring_) return;
    (void)keyring_->Stop(10s);
    EXPECT_TRUE(test::WaitUntil([] { return !SecretServiceOwned(); }, 20s, 50ms));
  }

  static bool SecretServiceOwned() {
    ChildProcess owner({"/usr/bin/dbus-send", "--session", "--print-reply",
                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    (void)owner.WaitForExit(10s);
    return owner.Transcript().find("boolean true") != std::string::npos;
  }

  test::TestFolder folder_;
  std::unique_ptr<ChildProcess> keyring_;
};

TEST_F(EngineKeyTest, WithoutASecretServiceStoringFailsWithOneLine) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  } cases[] = {
      {"a session bus where nobody owns the name", {}},
      {"no session bus at all",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_.Path("no-bus")}, {"DISPLAY", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quibo = SetKey("http://127.0.0.1:9", c.environment);
    EXPECT_EQ(quibo->WaitForExit(60s), 1);
    EXPECT_EQ(quibo->Transcript(),
              "quibo: --set-engine-key: no Secret Service (org.freedesktop.secrets) answers on "
              "the desktop's session bus\n");
  }
}

TEST_F(EngineKeyTest, StoredKeyReachesTheEngineAsTheBearerAndNowhereElse) {
  ASSERT_TRUE(StartKeyring()) << keyring_->Transcript();
  const auto engine = robot::stand_in::StartEngine({});
  const std::string url = engine->Url("/");  // stored and asked for without the '/'
  const std::string bareUrl = url.substr(0, url.size() - 1);

  // Refused input leaves nothing behind; a second key replaces the first.
  std::ofstream(KeyInput()) << "";
  auto empty = SetKey(url);
  EXPECT_EQ(empty->WaitForExit(60s), 1);
  EXPECT_EQ(empty->Transcript(), "quibo: --set-engine-key: no key on standard input\n");
  std::ofstream(KeyInput()) << "sk-replaced-soon\n";
  ASSERT_EQ(SetKey(url)->WaitForExit(60s), 0);
  std::ofstream(KeyInput()) << kKey << "\n";
  auto store = SetKey(url);
  ASSERT_EQ(store->WaitForExit(60s), 0) << store->Transcript();
  EXPECT_EQ(store->Transcript(),
            "quibo: the engine key for " + bareUrl + " is stored in the Secret Service\n");
  ChildProcess lookup(
      {"/usr/bin/secret-tool", "lookup", "application", "quibo", "engine", bareUrl});
  ASSERT_EQ(lookup.WaitForExit(30s), 0) << lookup.Transcript();
  EXPECT_EQ(lookup.Transcript(), kKey);  // secret-tool adds no line break
  ChildProcess items({"/usr/bin/secret-tool", "search", "--all", "application", "quibo"});
  ASSERT_EQ(items.WaitForExit(30s), 0);
  std::string listing = items.Transcript();
  EXPECT_EQ(listing.find("sk-replaced-soon"), std::string::npos) << listing;
  EXPECT_NE(listing.find("label = quibo engine key for " + bareUrl), std::string::npos) << listing;

  // quibo with its own robot on a free port, the engine named on its command line.
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  test::X11Client x11;
  ASSERT_TRUE(x11.Connected());
  auto quibo = std::make_unique<ChildProcess>(
      std::vector<std::string>{QUIBO_PROGRAM, "--service", "127.0.0.1:" + std::to_string(port),
                               "--engine", url, "--model", "stand-in-model", "--enter", "window"});
  const pid_t robot = RobotPid(*quibo);
  ASSERT_GT(robot, 0) << quibo->Transcript();
  const std::string robotLine = FileText("/proc/" + std::to_string(robot) + "/cmdline");
  EXPECT_NE(robotLine.find(std::string("--engine") + '\0' + bareUrl + '\0'), std::string::npos)
      << robotLine;
  EXPECT_NE(robotLine.find(std::string("--model") + '\0' + "stand-in-model"), std::string::npos);
  EXPECT_NE(robotLine.find("--engine-key-fd"), std::string::npos) << robotLine;
  for (const std::string& line : EveryCommandLine()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  const xcb_window_t window = test::WindowOfProcess(x11, quibo->Pid());
  ASSERT_NE(window, 0u) << quibo->Transcript();
  ASSERT_TRUE(test::TypeIntoInputBox(x11, window, "tell me about the sea"));
  x11.Type(kReturn);
  // The chat request, whatever else the robot asked the engine first.
  std::string asked;
  const auto chatRequest = [&] {
    for (const std::string& request : engine->Requests()) {
      if (test::RequestLine(request).starts_with("POST /v1/chat/completions")) asked = request;
    }
    return !asked.empty();
  };
  ASSERT_TRUE(test::WaitUntil(chatRequest, 60s)) << quibo->Transcript();
  EXPECT_NE(test::RequestHead(asked).find(std::string("Authorization: Bearer ") + kKey + "\r\n"),
            std::string::npos)
      << test::RequestHead(asked);
  for (const std::string& line : EveryCommandLine()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  quibo->Signal(SIGTERM);
  (void)quibo->WaitForExit(30s);
  // quibo's stderr carries the robot's log.
  const std::string output = quibo->Transcript();
  EXPECT_NE(output.find("with the key from fd "), std::string::npos) << output;
  EXPECT_EQ(output.find(kKey), std::string::npos) << output;
  // No file of the home (the keyring's own encrypted, quibo's config and
  // history) holds the key but the one it was typed from.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.Path())) {
    if (!entry.is_regular_file() || entry.path() == KeyInput()) continue;
    EXPECT_EQ(FileText(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
  // Its own end after the last quibo is another test's: stopped here at once.
  kill(robot, SIGTERM);
}

// A keyring locked after the key was stored: storing asks to unlock it,
// which the test's session cannot show (it has no prompter), so it fails
// with one line; quibo starting its robot asks nothing, says the key is
// locked, and the robot starts without a key.
TEST_F(EngineKeyTest, ALockedKeyIsNotHandedOverAndStoringSaysTheKeyringStayedLocked) {
  ASSERT_TRUE(StartKeyring()) << keyring_->Transcript();
  const std::string url = "http://127.0.0.1:9";
  auto first = SetKey(url);
  ASSERT_EQ(first->WaitForExit(60s), 0) << first->Transcript();
  ChildProcess lock({"/usr/bin/dbus-send", "--session", "--print-reply",
                     "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service.Lock",
                     "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_EQ(lock.WaitForExit(30s), 0) << lock.Transcript();

  auto store = SetKey(url);
  EXPECT_EQ(store->WaitForExit(60s), 1);
  EXPECT_EQ(store->Transcript(), "quibo: --set-engine-key: the default keyring stayed locked\n");

  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  auto quibo = std::make_unique<ChildProcess>(
      std::vector<std::string>{QUIBO_PROGRAM, "--service", "127.0.0.1:" + std::to_string(port),
                               "--engine", url, "--model", "m"});
  const pid_t robot = RobotPid(*quibo);
  ASSERT_GT(robot, 0) << quibo->Transcript();
  const std::string robotLine = FileText("/proc/" + std::to_string(robot) + "/cmdline");
  EXPECT_EQ(robotLine.find("--engine-key-fd"), std::string::npos) << robotLine;
  quibo->Signal(SIGTERM);
  (void)quibo->WaitForExit(30s);
  const std::string output = quibo->Transcript();
  EXPECT_NE(output.find("quibo: the engine key for " + url +
                        " is locked in the Secret Service; quibo-robot starts without it\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("with the key from"), std::string::npos) << output;
  EXPECT_EQ(output.find(kKey), std::string::npos) << output;
  // Its own end after the last quibo is another test's: stopped here at once.
  kill(robot, SIGTERM);
}

}  // namespace
}  // namespace quibo
