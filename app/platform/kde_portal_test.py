#!/usr/bin/python3
# The send key with KDE Plasma's own parts, as Debian ships them: the
# shortcut daemon kglobalaccel5 and the portal backend xdg-desktop-portal-kde
# on an Xvfb of their own, and the real xdg-desktop-portal frontend, all on
# this test's private session bus; quibo on a headless weston (no X11 at
# all). Keys are pressed on KDE's display, where kglobalaccel grabs them.
# A stand-in xdg-open first on the backend's PATH records what the backend
# asks the desktop to open (its System Settings page, at each BindShortcuts).
# Run on a private session whose bus starts nothing but the accessibility bus:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 kde_portal_test.py PATH/TO/quibo
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import pyatspi

import portal_test
from portal_test import WINDOW_MODE, Quibo, encoded
from accessible_quibo import wait_for  # noqa: E402  (on the path portal_test sets)

KGLOBALACCEL = "/usr/bin/kglobalaccel5"
BACKEND = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
FRONTEND = "/usr/libexec/xdg-desktop-portal"
BACKEND_NAME = "org.freedesktop.impl.portal.desktop.kde"

# Qt's key codes, as kglobalaccel's D-Bus methods take them.
QT_CTRL = 0x04000000
QT_ALT = 0x08000000
QT_KEY_RETURN = 0x01000004
QT_KEY_F9 = 0x01000038
# The action quibo's session registers: Plasma 5.27 names the component
# after the app id the frontend knows (none for a program outside a sandbox,
# with this frontend) and the session's token.
SEND_ACTION = ["quibo", "send", "quibo", "Send the message"]


class KdeDesktop:
    """KDE's global shortcuts and portal backend, and the portal frontend,
    on the test's bus. `shortcuts` is the user's kglobalshortcutsrc, if any."""

    def __init__(self, bus, shortcuts=None):
        self.bus = bus
        self.folder = tempfile.mkdtemp(prefix="quibo-kde-")
        self.config = os.path.join(self.folder, "config")
        os.mkdir(self.config)
        if shortcuts is not None:
            with open(os.path.join(self.config, "kglobalshortcutsrc"), "w") as f:
                f.write(shortcuts)
        tools = os.path.join(self.folder, "bin")
        os.mkdir(tools)
        self.opened_log = os.path.join(self.folder, "opened")
        open(self.opened_log, "w").close()
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >>"{self.opened_log}"\n')
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        self.processes = []
        self.log = open(os.path.join(self.folder, "log"), "w")
        self.display = self._start_xvfb()
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb", KDE_DEBUG="1",
                        XDG_CONFIG_HOME=self.config, XDG_CURRENT_DESKTOP="KDE",
                        PATH=tools + os.pathsep + os.environ["PATH"])
        self.kglobalaccel = self._start([KGLOBALACCEL], "org.kde.kglobalaccel")
        self.backend = self._start([BACKEND], BACKEND_NAME)
        self._start([FRONTEND, "-r"], "org.freedesktop.portal.Desktop")

    def _start_xvfb(self):
        read, write = os.pipe()
        self.processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=self.log, stderr=subprocess.STDOUT))
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start: " + self.output())
        return ":" + number

    def _start(self, command, name):
        process = subprocess.Popen(command, env=self.env, stdout=self.log,
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        wait_for(lambda: self.bus.name_has_owner(name) or process.poll() is not None,
                 f"{name} on the bus")
        if process.poll() is not None:
            raise AssertionError(f"{command[0]} ended:\n{self.output()}")
        return process

    def output(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def press(self, keys):
        subprocess.run(["xdotool", "key", keys], env=self.env, check=True, timeout=30)

    def opened(self):
        with open(self.opened_log) as f:
            return f.read()

    def set_keys(self, keys):
        """Binds `keys` (Qt key codes) to quibo's "send", as System Settings does."""
        accel = dbus.Interface(self.bus.get_object("org.kde.kglobalaccel", "/kglobalaccel"),
                               "org.kde.KGlobalAccel")
        accel.setForeignShortcut(dbus.Array(SEND_ACTION, signature="s"),
                                 dbus.Array(keys, signature="i"))

    def kill_backend(self):
        self.backend.send_signal(signal.SIGKILL)
        self.backend.wait()

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                process.wait()
        self.log.close()
        shutil.rmtree(self.folder, True)
        for name in ("org.freedesktop.portal.Desktop", BACKEND_NAME, "org.kde.kglobalaccel"):
            wait_for(lambda: not self.bus.name_has_owner(name), f"{name} off the bus")


@unittest.skipUnless(all(os.access(p, os.X_OK) for p in (KGLOBALACCEL, BACKEND, FRONTEND)),
                     "KDE's global shortcuts or the portal are not installed")
class KdePortalTest(portal_test.WestonTest):
    def start(self, shortcuts=None):
        desktop = KdeDesktop(self.bus, shortcuts)
        self.addCleanup(desktop.stop)
        quibo = Quibo(self.weston, self.service)
        self.addCleanup(quibo.stop)
        quibo.attach()
        return desktop, quibo

    def press_sends(self, desktop, quibo, keys, message):
        """Puts `message` in the box, presses `keys` on KDE's display and
        waits for exactly the one request it makes."""
        before = len(self.requests())
        quibo.type_text(message)
        desktop.press(keys)
        wait_for(lambda: len(self.requests()) > before,
                 lambda: f"the request for {message!r} by {keys}; stderr: {quibo.all_stderr()!r}")
        wait_for(lambda: quibo.input_text() == "", "the input box emptied by the send")
        self.assertEqual(self.requests()[before:], [encoded(message)])

    def press_sends_nothing(self, desktop, quibo, keys):
        before = len(self.requests())
        quibo.type_text("stays")
        desktop.press(keys)
        time.sleep(1)
        self.assertEqual(len(self.requests()), before, f"{keys} sent")
        self.assertEqual(quibo.input_text(), "stays")

    def test_return_bound_at_start_and_rebound_live(self):
        desktop, quibo = self.start()
        quibo.wait_for_stderr('quibo: the desktop binds "Return" to send\n')
        for n in range(3):
            self.press_sends(desktop, quibo, "Return", f"第{n}条 over KDE")
        self.assertEqual(len(self.requests()), 3)
        self.assertEqual(desktop.opened(), "", "something was asked to open at start")

        # The user gives "send" another key in System Settings.
        desktop.set_keys([QT_CTRL | QT_KEY_RETURN])
        quibo.wait_for_stderr('quibo: the desktop binds "Ctrl+Return" to send\n')
        self.press_sends_nothing(desktop, quibo, "Return")
        self.press_sends(desktop, quibo, "ctrl+Return", "ctrl now")

        # ... takes every key away, and binds one later: it works at once.
        desktop.set_keys([])
        quibo.wait_for_stderr("quibo: the desktop no longer binds the send key" + WINDOW_MODE)
        desktop.set_keys([QT_ALT | QT_KEY_F9])
        quibo.wait_for_stderr('quibo: the desktop binds "Alt+F9" to send\n')
        self.press_sends(desktop, quibo, "alt+F9", "bound later")
        self.assertEqual(quibo.stderr().count(WINDOW_MODE), 1, quibo.stderr())
        self.assertEqual(desktop.opened(), "")

    def test_the_key_kept_in_kglobalshortcutsrc_is_used(self):
        desktop, quibo = self.start(
            "[quibo]\n_k_friendly_name=quibo\nsend=Ctrl+F9,none,Send the message\n")
        quibo.wait_for_stderr('quibo: the desktop binds "Ctrl+F9" to send\n')
        self.press_sends(desktop, quibo, "ctrl+F9", "from the rc file")
        self.press_sends_nothing(desktop, quibo, "Return")
        self.assertNotIn(WINDOW_MODE, quibo.stderr())
        self.assertEqual(desktop.opened(), "")

    def test_the_backend_killed_leaves_a_working_window(self):
        desktop, quibo = self.start()
        quibo.wait_for_stderr('quibo: the desktop binds "Return" to send\n')
        desktop.kill_backend()
        line = "quibo: the desktop's shortcut service left the session bus" + WINDOW_MODE + "\n"
        quibo.wait_for_stderr(line)
        quibo.say("after the backend")
        wait_for(lambda: self.requests(), "the request sent by the button")
        self.assertEqual(self.requests(), [encoded("after the backend")])
        self.assertEqual(quibo.stderr().count(WINDOW_MODE), 1, quibo.stderr())
        self.assertIsNone(quibo.process.poll(), "quibo ended")


if __name__ == "__main__":
    portal_test.QUIBO = sys.argv.pop(1)
    # A Plasma session, for quibo as for KDE's parts.
    os.environ["XDG_CURRENT_DESKTOP"] = "KDE"
    pyatspi.Registry.getDesktop(0).childCount
    unittest.main(verbosity=2, warnings="ignore")
