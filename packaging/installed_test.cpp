// quibo installed into a scratch prefix, nothing of the build tree used: the
// installed quibo starts the installed robot, a message typed into its
// window gets the robot's answer, and the transcript (copied through the X
// clipboard, as a user would) holds it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/testing/program_window.h"
#include "app/testing/x11_client.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/wait_until.h"

namespace quibo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr xcb_keysym_t kReturn = 0xFF0D;

// The transcript's text: select it all and copy it, as a user would.
std::string TranscriptText(test::X11Client& x11, xcb_window_t window) {
  return test::BoxText(x11, window, test::kTranscriptX, test::kTranscriptY);
}

TEST(InstalledQuibo, StartsItsInstalledRobotAndShowsTheAnswer) {
  std::string pattern = (fs::path(QUIBO_TEST_SCRATCH) / "installed-XXXXXX").string();
  fs::create_directories(QUIBO_TEST_SCRATCH);
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path prefix = pattern;
  const std::string install = std::string("'") + QUIBO_CMAKE + "' --install '" + QUIBO_BUILD_DIR +
                              "' --prefix '" + prefix.string() + "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  setenv("XDG_CONFIG_HOME", prefix.c_str(), 1);
  setenv("XDG_DATA_HOME", prefix.c_str(), 1);  // the history stays in the scratch prefix
  unsetenv("QUIBO_SERVICE");

  test::X11Client x11;
  ASSERT_TRUE(x11.Connected());
  const std::string service = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  test::ChildProcess quibo({(prefix / "bin/quibo").string(), "--service", service});
  const auto started = quibo.WaitForLine(
      [](const std::string& l) { return l.find("started quibo-robot (pid ") != std::string::npos; },
      60s);
  ASSERT_TRUE(started) << quibo.Transcript();
  const pid_t robot = std::stoi(started->substr(started->find("(pid ") + 5));
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(robot) + "/exe", error),
            prefix / "libexec/quibo/quibo-robot")
      << "not the installed robot";
  EXPECT_EQ(quibo.Transcript().find("no topics file"), std::string::npos) << quibo.Transcript();

  const xcb_window_t window = test::WindowOfProcess(x11, quibo.Pid());
  ASSERT_NE(window, 0u) << quibo.Transcript();
  ASSERT_TRUE(test::TypeIntoInputBox(x11, window, "hi")) << quibo.Transcript();
  x11.Type(kReturn);

  // The user's entry, then the robot's label and a non-empty answer.
  const std::string robotLabel = "\nQuibo：";
  std::string transcript;
  (void)test::WaitUntil(
      [&] {
        transcript = TranscriptText(x11, window);
        const auto label = transcript.find(robotLabel);
        return label != std::string::npos &&
               transcript.find_first_not_of("\r\n", label + robotLabel.size()) != std::string::npos;
      },
      60s, 200ms);
  RecordProperty("transcript", transcript);
  EXPECT_NE(transcript.find("屌丝：hi"), std::string::npos) << transcript;
  const auto label = transcript.find(robotLabel);
  ASSERT_NE(label, std::string::npos) << "no answer in the transcript:\n"
                                      << transcript << "\n"
                                      << quibo.Transcript();
  EXPECT_NE(transcript.find_first_not_of("\r\n", label + robotLabel.size()), std::string::npos)
      << "the robot's entry is empty:\n"
      << transcript;

  x11.RequestClose(window);
  EXPECT_EQ(quibo.WaitForExit(30s), std::optional<int>(0)) << quibo.Transcript();
  fs::remove_all(prefix, error);
}

}  // namespace
}  // namespace quibo
