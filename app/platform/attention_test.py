#!/usr/bin/python3
# A reply that arrives while quibo's window is not the active one asks for
# attention: under a real window manager (openbox on the test's X server)
# the window demands attention, read back from the X server; with --notify a
# stand-in notification service (python-dbusmock's notification-daemon
# template) on the test's private session bus records each Notify. The
# messages are put in and sent over AT-SPI, so the focus stays wherever the
# test put it.
# Run on a private session (app/testing/private_session.sh) with a bus of
# no standard services, on the X server of $DISPLAY:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 attention_test.py PATH/TO/quibo
import ctypes
import ctypes.util
import json
import os
import subprocess
import sys
import time
import unittest

import dbus
import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from accessible_quibo import AccessibleQuibo, wait_for  # noqa: E402
from chat_service import ChatService  # noqa: E402

QUIBO = None  # set from the command line
NOTIFICATIONS = "org.freedesktop.Notifications"
NO_SERVICE = "quibo: no notification service on the session bus: replies are not notified\n"
ROOT_MARKS = ["_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW",
              "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"]


def xprop(*arguments):
    return subprocess.run(["xprop", *arguments], capture_output=True, text=True).stdout


def demands_attention(window):
    """Whether the X server holds `window` as asking for attention: the
    EWMH state or the ICCCM urgency hint."""
    state = xprop("-id", window, "_NET_WM_STATE", "WM_HINTS")
    return "_NET_WM_STATE_DEMANDS_ATTENTION" in state or "urgency hint" in state.lower()


class Xlib:
    """The few Xlib calls the test needs beyond the command-line tools."""

    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + \
            [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        for name in ("XMapWindow", "XDestroyWindow"):
            getattr(self.x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("cannot open the X display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def other_window(self):
        """A plain window of another client, mapped; its id as text."""
        window = self.x11.XCreateSimpleWindow(self.display, self.root, 0, 0, 200, 100, 0, 0,
                                              0xFFFFFF)
        self.x11.XMapWindow(self.display, window)
        self.x11.XSync(self.display, 0)
        return str(window)

    def focus_to_pointer_root(self):
        self.x11.XSetInputFocus(self.display, 1, 1, 0)  # PointerRoot, RevertToPointerRoot
        self.x11.XSync(self.display, 0)


class Openbox:
    """openbox for as long as the test runs; the marks it leaves on the root
    window are cleared afterwards, as later window tests expect none."""

    def __init__(self, xlib):
        self.xlib = xlib
        self.process = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for(lambda: "window id" in xprop("-root", "_NET_SUPPORTING_WM_CHECK"),
                 "openbox managing the screen")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        for mark in ROOT_MARKS:
            subprocess.run(["xprop", "-root", "-remove", mark])
        self.xlib.focus_to_pointer_root()


class Quibo(AccessibleQuibo):
    """quibo on the test's X server, Enter in its input box (no grab)."""

    def __init__(self, service, *arguments):
        super().__init__(QUIBO, ["--no-robot", "--no-history", "--enter", "window", "--service",
                                 service.address, *arguments], {"QT_QPA_PLATFORM": "xcb"},
                         unset=("WAYLAND_DISPLAY",))

    def attach(self):
        super().attach()
        self.window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
            capture_output=True, text=True).stdout.split(), "quibo's X window")[0]

    def say_and_wait_for_reply(self, message):
        """Sends `message` by the button over AT-SPI (the focus stays where
        it is) and waits until the echo's reply is in the transcript."""
        before = self.transcript().count(message)
        self.type_text(message)
        self.send.queryAction().doAction(0)
        wait_for(lambda: self.transcript().count(message) >= before + 2,
                 f"the reply to {message!r}")

    def activate(self):
        subprocess.run(["xdotool", "windowactivate", "--sync", self.window], check=True,
                       timeout=30)


def stays_false(condition, seconds=1.0):
    """For the cases where nothing may happen: the reply is already shown
    and the alert would follow it at once, so a short watch suffices."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return False
        time.sleep(0.05)
    return True


class AttentionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = dbus.SessionBus()
        cls.xlib = Xlib()
        cls.openbox = Openbox(cls.xlib)

    @classmethod
    def tearDownClass(cls):
        cls.openbox.stop()

    def setUp(self):
        self.service = ChatService()
        self.addCleanup(self.service.close)

    def start_quibo(self, *arguments):
        quibo = Quibo(self.service, *arguments)
        self.addCleanup(quibo.stop)
        quibo.attach()
        return quibo

    def activate_other_window(self):
        window = self.xlib.other_window()
        self.addCleanup(self.xlib.x11.XDestroyWindow, self.xlib.display, int(window))
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True, timeout=30)

    def start_notifications(self, capabilities=None):
        """The stand-in service until the test ends (or stop_notifications);
        `capabilities` (a space-separated list) replace the template's own,
        which include "body-markup"."""
        parameters = ["-p", json.dumps({"capabilities": capabilities})] if capabilities else []
        process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
             "notification_daemon", *parameters], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.notification_service = process
        self.addCleanup(self.stop_notifications, process)
        wait_for(lambda: self.bus.name_has_owner(NOTIFICATIONS), "the notification service")
        return dbus.Interface(self.bus.get_object(NOTIFICATIONS, "/org/freedesktop/Notifications"),
                              "org.freedesktop.DBus.Mock")

    def stop_notifications(self, process):
        if process.poll() is None:
            process.terminate()
            process.wait()
        wait_for(lambda: not self.bus.name_has_owner(NOTIFICATIONS), "the service gone")

    def test_a_reply_in_the_background_demands_attention(self):
        quibo = self.start_quibo()
        quibo.activate()
        quibo.say_and_wait_for_reply("while active")
        self.assertTrue(stays_false(lambda: demands_attention(quibo.window)),
                        "the active window asked for attention")

        self.activate_other_window()
        quibo.say_and_wait_for_reply("from elsewhere")
        wait_for(lambda: demands_attention(quibo.window), "the window asking for attention")

    def test_no_alert_asks_for_nothing(self):
        quibo = self.start_quibo("--no-alert")
        self.activate_other_window()
        quibo.say_and_wait_for_reply("from elsewhere")
        self.assertTrue(stays_false(lambda: demands_attention(quibo.window)),
                        "--no-alert asked for attention")

    def test_notify_shows_one_notification_each_replacing_the_last(self):
        notifications = self.start_notifications()
        quibo = self.start_quibo("--notify")
        quibo.activate()
        quibo.say_and_wait_for_reply("while active")
        self.assertTrue(stays_false(lambda: notifications.GetMethodCalls("Notify")))

        self.activate_other_window()
        long_reply = "长" * 150 + "x" * 100  # 250 characters; the body keeps 200
        for message in ("first", long_reply):
            quibo.say_and_wait_for_reply(message)
        wait_for(lambda: len(notifications.GetMethodCalls("Notify")) == 2, "two notifications")
        calls = [args for _, args in notifications.GetMethodCalls("Notify")]
        for args, body in zip(calls, ["first", long_reply[:200]]):
            app, replaces, icon, summary, shown, actions, hints, timeout = args
            self.assertEqual((str(app), str(icon), str(shown)), ("quibo", "org.quibo.quibo", body))
            self.assertEqual({str(k): str(v) for k, v in hints.items()},
                             {"category": "im.received", "desktop-entry": "org.quibo.quibo"})
        self.assertEqual(int(calls[0][1]), 0)
        self.assertNotEqual(int(calls[1][1]), 0, "the second reply stacked a new notification")
        self.assertEqual(quibo.stderr(), "")

    def test_markup_in_a_reply_is_shown_as_text(self):
        # The reply is the message echoed. A service that reads body markup
        # gets it escaped, one that shows bodies as they are gets it as is;
        # the service is replaced by another while quibo runs.
        hostile = '<a href="https://evil.example/">look</a> <img src="file:///etc/passwd"/> & <b>'
        escaped = ('&lt;a href="https://evil.example/"&gt;look&lt;/a&gt; '
                   '&lt;img src="file:///etc/passwd"/&gt; &amp; &lt;b&gt;')
        rows = [("reads body markup", "body body-markup", escaped),
                ("plain bodies", "body", hostile)]
        quibo = self.start_quibo("--notify")
        self.activate_other_window()
        for name, capabilities, expected in rows:
            with self.subTest(name):
                notifications = self.start_notifications(capabilities)
                quibo.say_and_wait_for_reply(hostile)
                wait_for(lambda: notifications.GetMethodCalls("Notify"), "the notification")
                bodies = [str(args[4]) for _, args in notifications.GetMethodCalls("Notify")]
                self.assertEqual(bodies, [expected], name)
                self.stop_notifications(self.notification_service)

    def test_without_notify_nothing_is_notified(self):
        notifications = self.start_notifications()
        quibo = self.start_quibo()
        self.activate_other_window()
        quibo.say_and_wait_for_reply("not notified")
        self.assertTrue(stays_false(lambda: notifications.GetMethodCalls("Notify")))

    def test_without_a_notification_service_one_line_however_many_replies(self):
        quibo = self.start_quibo("--notify")
        self.activate_other_window()
        for message in ("one", "two"):
            quibo.say_and_wait_for_reply(message)
        wait_for(lambda: NO_SERVICE in quibo.stderr(), "the line about the missing service")
        quibo.say_and_wait_for_reply("three")
        self.assertEqual(quibo.stderr(), NO_SERVICE)
        self.assertIsNone(quibo.process.poll())


if __name__ == "__main__":
    QUIBO = sys.argv.pop(1)
    pyatspi.Registry.getDesktop(0).childCount
    unittest.main(verbosity=2, warnings="ignore")
