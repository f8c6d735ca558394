// Enter pressed in quibo's own active window, from the key press (XTest) to
// the request on the wire: with the desktop-wide Enter, whose grabbed press
// is handed back to the window so that an input method sees it first,
// against window mode, where the press reaches the input box directly. One
// process and one window on the X server of $DISPLAY; the window-mode
// presses first (nothing is grabbed yet), then the grab is made and the
// same number of presses is measured again; the medians are compared.
#include <QApplication>
#include <QPlainTextEdit>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/hotkey.h"
#include "app/platform/x11_keys.h"
#include "app/testing/chat_server.h"
#include "app/testing/qt_app.h"
#include "app/testing/test_chat_service.h"
#include "app/testing/x11_client.h"
#include "bench/arrivals.h"
#include "bench/report.h"
#include "bench/window_support.h"

namespace quibo::bench {
namespace {

// Microseconds from one press of Return to its request, the exchange
// before it ended; nothing (said on stderr) when it sent nothing.
std::optional<double> OnePress(Arrivals& arrivals, ChatWindow& window, test::X11Client& keyboard) {
  SetText(Control::kInputBox, "bench");
  const std::size_t before = arrivals.Count();
  const long long pressed = MonotonicNs();
  keyboard.Type(x11::kKeysymReturn);
  if (!test::ProcessEventsUntil([&] { return arrivals.Count() > before; }) ||
      !test::ProcessEventsUntil([&] { return window.BusyCount() == 0; })) {
    std::fprintf(stderr, "a press sent nothing\n");
    return std::nullopt;
  }
  return static_cast<double>(arrivals.Last() - pressed) / 1e3;
}

// `rounds` presses after one of warm-up, printed under `label`; false when
// one sent nothing.
bool Measure(const char* label, long rounds, Arrivals& arrivals, ChatWindow& window,
             test::X11Client& keyboard, std::vector<double>& us) {
  for (long round = -1; round < rounds; ++round) {
    const std::optional<double> one = OnePress(arrivals, window, keyboard);
    if (!one) return false;
    if (round < 0) continue;
    us.push_back(*one);
    std::printf("%-7s press to request %8.1f us\n", label, *one);
  }
  return true;
}

[[noreturn]] void End(int code) {
  std::fflush(stdout);
  std::_Exit(code);  // exchanges may still be ending on threads of their own
}

[[noreturn]] void Run(bool smoke, long rounds, int argc, char** argv) {
  Arrivals arrivals;
  test::ChatServer server([&](const std::string& body) {
    arrivals.Add(MonotonicNs());
    return test::EchoMessage(body);
  });
  test::SetChatServiceHost(server.HostAndPort());

  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  ChatWindow window({.sendRequested = &OnSendRequested});
  CentreOnScreen(window);
  if (!test::ShowAndActivate(window)) End(2);
  window.Widget(Control::kInputBox)->setFocus();
  test::X11Client keyboard;
  if (!keyboard.Connected() ||
      !test::ProcessEventsUntil([&] { return window.Widget(Control::kInputBox)->hasFocus(); })) {
    End(2);
  }
  const WindowId target = WindowHandle(Control::kHotkeyLabel);

  UseEnterInWindow(true);
  const int inBox = RegisterHotkeyNotify(WindowHandle(Control::kWindow), target, 0, 13);
  std::vector<double> windowUs, globalUs;
  if (inBox == 0 || !Measure("window", rounds, arrivals, window, keyboard, windowUs)) End(2);

  SendWithEnterInInputBox(inBox, false);
  UseEnterInWindow(false);
  if (RegisterHotkeyNotify(WindowHandle(Control::kWindow), target, 0, 13) == 0) {
    std::fprintf(stderr, "Return could not be grabbed\n");
    End(2);
  }
  if (!Measure("global", rounds, arrivals, window, keyboard, globalUs)) End(2);
  if (smoke) End(0);
  const double ours = Median(globalUs), anchor = Median(windowUs);
  const std::vector<Row> rows{{"Enter in the active window to request, desktop-wide Enter (median)",
                               "us", ours, anchor, "window mode", anchor > 0 ? ours / anchor : 0,
                               1.1, Better::kLower}};
  End(Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1);
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  Run(smoke, smoke ? 2 : LongArgument(argc, argv, "rounds", 40), argc, argv);
}
