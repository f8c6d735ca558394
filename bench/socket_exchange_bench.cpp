// The exchange with the user's own robot over its unix socket against the
// same exchange over loopback TCP: from the Enter key's press (XTest, the
// window's X11 grab) to the robot's answer in the transcript, in one window
// on the X server of $DISPLAY. Two real quibo-robot processes, one on each
// kind of socket, answer by their rules (no engine). The two roads
// alternate, each exchange waiting until the one before it has ended, and
// the medians are compared.
//
//   socket_exchange_bench [--json=PATH] [--smoke] [--rounds=N]
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/x11_keys.h"
#include "app/testing/qt_app.h"
#include "app/testing/x11_client.h"
#include "bench/report.h"
#include "bench/robot_servers.h"
#include "bench/window_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where an exchange goes: the url, and the socket it goes through (empty:
// TCP, as the url says).
struct Road {
  const char* name;
  Text url;
  Text socket;
};

// Microseconds from the press to the answer in the transcript, or nothing
// (said on stderr) when no answer came.
std::optional<double> Once(ChatWindow& window, test::X11Client& keyboard, const Road& road) {
  UseChatServiceUrl(road.url);
  UseChatServiceSocket(road.socket);
  SetText(Control::kTranscript, Text());
  SetText(Control::kInputBox, "hello");
  const Clock::time_point pressed = Clock::now();
  keyboard.Type(x11::kKeysymReturn);
  // The answer joins the transcript before the exchange lets the busy
  // picture go.
  const bool answered = test::ProcessEventsUntil([&] {
    return window.BusyCount() == 0 && GetText(Control::kTranscript).find("Quibo") != Text::npos;
  });
  const Clock::time_point shown = Clock::now();
  if (!answered || GetText(Control::kTranscript).ends_with("\xA3\xBA\r\n")) {
    std::fprintf(stderr, "no answer over %s\n", road.name);
    return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(shown - pressed).count();
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo;
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const long rounds = smoke ? 2 : LongArgument(argc, argv, "rounds", 400);

  const test::TestFolder folder;
  setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);  // no robot.conf of the user's
  const std::string socket = folder.Path("robot.sock");
  test::ChildProcess overSocket(
      {QUIBO_ROBOT_EXECUTABLE, "--listen", "unix:" + socket},
      {.outputFile = folder.Path("socket-robot.log"), .stopSignal = SIGTERM});
  test::ChildProcess overTcp({QUIBO_ROBOT_EXECUTABLE, "--listen", "127.0.0.1:0"},
                             {.outputFile = folder.Path("tcp-robot.log"), .stopSignal = SIGTERM});
  const std::optional<int> port = WaitForRobotPort(overTcp, 30s);
  const bool socketReady = overSocket
                               .WaitForLine(
                                   [](const std::string& line) {
                                     return line.starts_with("quibo-robot: listening on unix:");
                                   },
                                   30s)
                               .has_value();
  if (!port || !socketReady) {
    std::fprintf(stderr, "quibo-robot did not start:\n%s\n%s\n",
                 Tail(overSocket.OutputFile(), 20).c_str(), Tail(overTcp.OutputFile(), 20).c_str());
    return 2;
  }
  const Road roads[] = {
      {"the unix socket", "http://localhost/ajax.php", socket},
      {"loopback TCP", "http://127.0.0.1:" + std::to_string(*port) + "/ajax.php", ""},
  };

  setenv("QT_QPA_PLATFORM", "xcb", 0);
  QApplication app(argc, argv);
  ChatWindow window({.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
  CentreOnScreen(window);
  if (!ShowAndWaitUntilExposed(window)) return 2;
  test::X11Client keyboard;
  if (!keyboard.Connected()) return 2;

  std::vector<double> socketUs, tcpUs;
  // A round of warm-up first (libcurl loaded, each robot's first answer);
  // then the order alternates, so that a drift in the machine's load falls
  // on both roads alike.
  for (long round = -1; round < rounds; ++round) {
    const bool socketFirst = round % 2 == 0;
    for (const Road* road : {&roads[socketFirst ? 0 : 1], &roads[socketFirst ? 1 : 0]}) {
      const std::optional<double> us = Once(window, keyboard, *road);
      if (!us) return 2;
      if (round < 0) continue;
      (road == &roads[0] ? socketUs : tcpUs).push_back(*us);
    }
  }
  (void)overSocket.Stop(10s);
  (void)overTcp.Stop(10s);
  const double ours = Median(socketUs), anchor = Median(tcpUs);
  std::printf("press to answer shown: unix socket %.1f us, loopback TCP %.1f us (medians of %ld)\n",
              ours, anchor, rounds);
  std::fflush(stdout);
  // The window is not torn down: exchanges end on threads of their own.
  if (smoke) std::_Exit(0);
  const std::vector<Row> rows{{"Key press to answer shown, own robot over its unix socket (median)",
                               "us", ours, anchor, "the same robot over loopback TCP",
                               anchor > 0 ? ours / anchor : 0, 1.0, Better::kLower}};
  std::_Exit(Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1);
}
