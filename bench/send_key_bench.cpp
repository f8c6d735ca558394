// The send key's latency: from the portal's Activated signal to the request
// on the wire, against the X11 grab's key press (XTest) to the request on
// the wire, in one process and one window on the X server of $DISPLAY. The
// portal is the stand-in (app/testing/fake_portal.py) on a session bus of
// the benchmark's own; it reports when it emitted each signal. The two kinds
// of press alternate, each waiting until the exchange before it has ended,
// and the medians are compared.
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/hotkey.h"
#include "app/platform/portal_shortcuts.h"
#include "app/platform/x11_keys.h"
#include "app/testing/chat_server.h"
#include "app/testing/qt_app.h"
#include "app/testing/test_chat_service.h"
#include "app/testing/x11_client.h"
#include "bench/arrivals.h"
#include "bench/report.h"
#include "bench/window_support.h"
#include "tests/support/child_process.h"

namespace quibo::bench {
namespace {

using namespace std::chrono_literals;

// Waits for the next request and for its exchange to end; its arrival, or
// nothing when it did not come.
[[nodiscard]] std::optional<long long> NextArrival(Arrivals& arrivals, std::size_t before,
                                                   ChatWindow& window) {
  if (!test::ProcessEventsUntil([&] { return arrivals.Count() > before; }) ||
      !test::ProcessEventsUntil([&] { return window.BusyCount() == 0; })) {
    return std::nullopt;
  }
  return arrivals.Last();
}

// The stand-in portal's Activate: emits Activated and says when.
[[nodiscard]] std::optional<long long> Activate(QDBusConnection& bus) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("Activate"));
  call.setArguments({QStringLiteral("send"), QVariant::fromValue<qulonglong>(0)});
  // Its own connection, so the window's connection sees only the signal.
  const QDBusReply<qulonglong> sent = bus.call(call);
  if (!sent.isValid()) return std::nullopt;
  return static_cast<long long>(sent.value());
}

// Waits until the window has asked the stand-in portal to bind "send", then
// lets the answer arrive: until it is bound, an activation sends nothing,
// and a press would wait in vain.
[[nodiscard]] bool WaitForBinding(QDBusConnection& control) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"),
      QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
  call.setArguments({QStringLiteral("BindShortcuts")});
  const bool asked = test::ProcessEventsUntil([&] {
    const QDBusMessage reply = control.call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QDBusArgument calls = reply.arguments().first().value<QDBusArgument>();
    calls.beginArray();
    return !calls.atEnd();
  });
  if (!asked) std::fprintf(stderr, "the window never asked the portal to bind \"send\"\n");
  SettleEvents();
  return asked;
}

// A session bus of the benchmark's own, named in the environment, with the
// stand-in portal on it; both end with this (or at Stop, before a
// std::_Exit that runs no destructor).
class StandInPortal {
 public:
  StandInPortal()
      : bus_({"/usr/bin/dbus-daemon", "--config-file=" QUIBO_TEST_BUS, "--print-address=1",
              "--nofork"}) {
    address_ =
        bus_.WaitForLine([](const std::string& line) { return line.rfind("unix:", 0) == 0; }, 30s);
    if (!address_) {
      std::fprintf(stderr, "no session bus:\n%s\n", bus_.Transcript().c_str());
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_->c_str(), 1);
    portal_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session",
                                             "--template", QUIBO_FAKE_PORTAL});
  }

  // With the application made: waits until the portal is on the bus; its
  // connection for Activate, or nothing (said on stderr).
  [[nodiscard]] std::optional<QDBusConnection> Connect() {
    if (!portal_) return std::nullopt;
    QDBusConnection control = QDBusConnection::connectToBus(QString::fromStdString(*address_),
                                                            QStringLiteral("bench-control"));
    if (!test::ProcessEventsUntil([&] {
          return control.interface()
              ->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"))
              .value();
        })) {
      std::fprintf(stderr, "the stand-in portal did not come:\n%s\n",
                   portal_->Transcript().c_str());
      return std::nullopt;
    }
    return control;
  }

  void Stop() {
    if (portal_) (void)portal_->Stop(5s);
    (void)bus_.Stop(5s);
  }

 private:
  test::ChildProcess bus_;
  std::optional<std::string> address_;
  std::optional<test::ChildProcess> portal_;
};

// One press of each kind in turn, from the message put in the box to its
// request on the wire.
struct Presses {
  Arrivals& arrivals;
  ChatWindow& window;
  test::X11Client& keyboard;
  QDBusConnection& control;

  // Microseconds from the press to the request, or nothing (said on stderr)
  // when it sent nothing.
  [[nodiscard]] std::optional<double> Once(bool viaPortal) {
    SetText(Control::kInputBox, "bench");
    const std::size_t before = arrivals.Count();
    std::optional<long long> pressed;
    if (viaPortal) {
      // Until the portal has bound "send", an activation sends nothing.
      for (int tries = 0; tries < 100 && arrivals.Count() == before; ++tries) {
        pressed = Activate(control);
        if (test::ProcessEventsUntil([&] { return arrivals.Count() > before; })) break;
      }
    } else {
      pressed = MonotonicNs();
      keyboard.Type(x11::kKeysymReturn);
    }
    const std::optional<long long> arrived = NextArrival(arrivals, before, window);
    if (!pressed || !arrived) {
      std::fprintf(stderr, "a %s press sent nothing\n", viaPortal ? "portal" : "X11");
      return std::nullopt;
    }
    return static_cast<double>(*arrived - *pressed) / 1e3;
  }
};

// `rounds` of one press each kind, the order alternating, after a round of
// warm-up (libcurl loaded, the connection's first use, the portal bound).
// false when a press sent nothing.
[[nodiscard]] bool Measure(Presses& presses, long rounds, std::vector<double>& x11Us,
                           std::vector<double>& portalUs) {
  for (long round = -1; round < rounds; ++round) {
    const bool portalFirst = round % 2 != 0;
    for (const bool viaPortal : {portalFirst, !portalFirst}) {
      const std::optional<double> us = presses.Once(viaPortal);
      if (!us) return false;
      if (round < 0) continue;
      (viaPortal ? portalUs : x11Us).push_back(*us);
      std::printf("%-7s press to request %8.1f us\n", viaPortal ? "portal" : "X11", *us);
    }
  }
  return true;
}

// Ends the process with `code`, the portal and its bus stopped first. No
// destructor runs: exchanges may still be ending on threads of their own,
// as when the window's program ends.
[[noreturn]] void End(StandInPortal& portal, int code) {
  std::fflush(stdout);
  portal.Stop();
  std::_Exit(code);
}

// The window and the measurements, with the session bus and the portal up.
[[noreturn]] void Run(StandInPortal& portal, bool smoke, long rounds, int argc, char** argv) {
  Arrivals arrivals;
  test::ChatServer server([&](const std::string& body) {
    arrivals.Add(MonotonicNs());
    return test::EchoMessage(body);
  });
  test::SetChatServiceHost(server.HostAndPort());

  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  ChatWindow window({.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
  CentreOnScreen(window);
  if (!ShowAndWaitUntilExposed(window)) End(portal, 2);
  test::X11Client keyboard;
  std::optional<QDBusConnection> control = portal.Connect();
  if (!keyboard.Connected() || !control) End(portal, 2);

  // The same window's Enter, given to the portal as well: the X11 grab
  // stays, and Return is pressed only through XTest.
  UseEnterFromDesktopPortal(true);
  (void)RegisterHotkeyNotify(WindowHandle(Control::kWindow), WindowHandle(Control::kHotkeyLabel), 0,
                             13);
  StartPortalSendKey();
  if (!WaitForBinding(*control)) End(portal, 2);

  Presses presses{arrivals, window, keyboard, *control};
  std::vector<double> x11Us, portalUs;
  if (!Measure(presses, rounds, x11Us, portalUs)) End(portal, 2);
  if (smoke) End(portal, 0);
  const double ours = Median(portalUs), anchor = Median(x11Us);
  const std::vector<Row> rows{{"Send key to request on the wire, portal Activated (median)", "us",
                               ours, anchor, "X11 grab, key press", anchor > 0 ? ours / anchor : 0,
                               1.2, Better::kLower}};
  End(portal, Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1);
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const long rounds = smoke ? 2 : LongArgument(argc, argv, "rounds", 40);
  StandInPortal portal;
  Run(portal, smoke, rounds, argc, argv);
}
