// Enter pressed in quibo's own active window, from the key press (XTest) to
// the request on the wire: with the desktop-wide Enter, whose grabbed press
// is handed back to the window so that an input method sees it first,
// against the same press reaching the window directly, as in window mode
// (the grab released for it). One process and one window on the X server of
// $DISPLAY; the two kinds of press alternate, each waiting until the
// exchange before it has ended, and the medians are compared.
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
  if (RegisterHotkeyNotify(WindowHandle(Control::kWindow), WindowHandle(Control::kHotkeyLabel), 0,
                           13) == 0) {
    std::fprintf(stderr, "Return could not be grabbed\n");
    End(2);
  }
  // The grab, as the program made it, released and made again on the same
  // connection between presses: without it the press reaches the window
  // directly, as in window mode, and the same filter sends.
  xcb_connection_t* connection =
      qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  std::vector<xcb_keycode_t> keycodes = x11::KeycodesFor(connection, x11::kKeysymReturn);
  for (xcb_keycode_t keycode : x11::KeycodesFor(connection, x11::kKeysymKeypadEnter)) {
    keycodes.push_back(keycode);
  }
  const std::vector<std::uint16_t> sets = x11::LockVariants(0, x11::NumLockMask(connection));
  std::vector<x11::KeyGrab> held;
  for (xcb_keycode_t keycode : keycodes) {
    for (std::uint16_t set : sets) held.push_back({keycode, set});
  }
  std::vector<double> windowUs, globalUs;
  for (long round = -1; round < rounds; ++round) {
    const bool grabbedFirst = round % 2 != 0;
    for (const bool grabbed : {grabbedFirst, !grabbedFirst}) {
      if (grabbed) {
        if (x11::GrabKeys(connection, root, keycodes, sets).empty()) End(2);
      } else {
        x11::UngrabKeys(connection, root, held);
      }
      const std::optional<double> us = OnePress(arrivals, window, keyboard);
      if (!us) End(2);
      if (round < 0) continue;
      (grabbed ? globalUs : windowUs).push_back(*us);
      std::printf("%-7s press to request %8.1f us\n", grabbed ? "global" : "window", *us);
    }
  }
  if (smoke) End(0);
  const double ours = Median(globalUs), anchor = Median(windowUs);
  const std::vector<Row> rows{{"Enter in the active window to request, desktop-wide Enter (median)",
                               "us", ours, anchor, "key straight to the window",
                               anchor > 0 ? ours / anchor : 0, 1.1, Better::kLower}};
  End(Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1);
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  Run(smoke, smoke ? 2 : LongArgument(argc, argv, "rounds", 40), argc, argv);
}
