// Closing the window while exchanges are in flight ends the program at once
// with exit code 0: the program runs in a child process (close_probe), and
// the test closes its window as a window manager's close box would.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/testing/chat_server.h"
#include "app/testing/x11_client.h"
#include "tests/support/child_process.h"

namespace quibo {
namespace {

constexpr int kExchanges = 20;
// A bound that only a hung program reaches.
constexpr auto kPatience = std::chrono::seconds(120);

TEST(CloseTest, ClosingDuring20ExchangesExitsWith0) {
  test::ChatServer server;
  server.HoldReplies();
  test::X11Client x11;
  ASSERT_TRUE(x11.Connected());

  test::ChildProcess probe({QUIBO_CLOSE_PROBE, server.HostAndPort(), std::to_string(kExchanges)});
  ASSERT_TRUE(probe.Started());

  // The window's id, printed once every exchange has taken its message.
  const std::optional<std::string> line = probe.WaitForLine(
      [](const std::string& l) {
        return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
      },
      kPatience);
  ASSERT_TRUE(line) << "the program ended before its window showed:\n" << probe.Transcript();
  ASSERT_TRUE(server.WaitForRequests(kExchanges));

  // Half the replies go out as the window closes, so some workers are busy
  // with the window while it goes; the others stay parked in their requests.
  for (int i = 0; i < kExchanges; i += 2) server.ReleaseReply(static_cast<std::size_t>(i));
  x11.RequestClose(static_cast<xcb_window_t>(std::stoul(*line)));

  const std::optional<int> exit = probe.WaitForExit(kPatience);
  ASSERT_TRUE(exit) << (probe.Running() ? std::string("still running")
                                        : "ended by signal " + std::to_string(probe.EndingSignal()))
                    << ":\n"
                    << probe.Transcript();
  EXPECT_EQ(*exit, 0) << probe.Transcript();
}

}  // namespace
}  // namespace quibo
