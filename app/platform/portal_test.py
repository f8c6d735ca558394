#!/usr/bin/python3
# The send key in a Wayland session: quibo's own window on a headless weston
# of this test's own (no X11 display at all), a stand-in desktop portal
# (app/testing/fake_portal.py, a python-dbusmock template) on this test's
# private session bus, and a loopback chat service that records each
# request. The input box is filled over AT-SPI; the portal's Activated
# signal is the key press. Every way the portal can fail must end in
# window mode, said once on stderr, with a window that still sends.
# Run on a private session (app/testing/private_session.sh) with a bus of
# no standard services (the portal must be absent unless a test starts one):
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 portal_test.py PATH/TO/quibo
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from accessible_quibo import AccessibleQuibo, wait_for  # noqa: E402
from chat_service import ChatService  # noqa: E402

QUIBO = None  # set from the command line
TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing")
FAKE_PORTAL = os.path.join(TESTING, "fake_portal.py")
FAKE_BACKEND = os.path.join(TESTING, "fake_portal_backend.py")
FRONTEND = "/usr/libexec/xdg-desktop-portal"
BACKEND = "org.freedesktop.impl.portal.QuiboTest"

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MOCK = "org.freedesktop.DBus.Mock"
WINDOW_MODE = ": Enter sends from the input box only"


class Weston:
    """A headless weston on a runtime folder of its own."""

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="quibo-weston-")
        os.chmod(self.runtime, 0o700)
        self.log = open(os.path.join(self.runtime, "weston.log"), "w")
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=quibo-test", "--idle-time=0"],
            env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime), stdout=self.log,
            stderr=subprocess.STDOUT)
        socket = os.path.join(self.runtime, "quibo-test")
        wait_for(lambda: os.path.exists(socket) or self.process.poll() is not None,
                 "weston's socket")
        if self.process.poll() is not None:
            raise AssertionError("weston did not start: " + open(self.log.name).read())

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.runtime, True)


class FakePortal:
    """A dbusmock `template` (the stand-in portal unless told) as a process
    of its own, with `parameters`, owning `name`."""

    def __init__(self, bus, template=FAKE_PORTAL, name=PORTAL, **parameters):
        self.bus = bus
        self.name = name
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", template,
             "-p", json.dumps(parameters)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: bus.name_has_owner(name), f"{name} on the bus")
        self.mock = dbus.Interface(bus.get_object(name, PORTAL_PATH), MOCK)

    def calls(self):
        """(method, arguments) of every call so far, in order."""
        return [(str(name), args) for _, name, args in self.mock.GetCalls()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        wait_for(lambda: not self.bus.name_has_owner(self.name), f"{self.name} off the bus")


class Quibo(AccessibleQuibo):
    """quibo on the test's weston, with no X11 display at all."""

    def __init__(self, weston, service, *arguments):
        super().__init__(QUIBO, ["--no-robot", "--no-history", "--service", service.address,
                                 *arguments],
                         {"XDG_RUNTIME_DIR": weston.runtime, "WAYLAND_DISPLAY": "quibo-test"},
                         unset=("DISPLAY", "QT_QPA_PLATFORM"))

    def wait_for_stderr(self, line):
        return wait_for(lambda: line in self.stderr(),
                        lambda: f"{line!r} on stderr; got {self.all_stderr()!r}")


SEND_RETURN = [("send", {"description": "Send the message", "preferred_trigger": "Return"})]


def shortcut_list(shortcuts):
    """An a(sa{sv}) as plain Python."""
    return [(str(i), {str(k): str(v) for k, v in d.items()}) for i, d in shortcuts]


def encoded(message):
    """The body quibo posts for `message`: every UTF-8 byte percent-encoded."""
    return b"para=" + "".join(f"%{byte:02X}" for byte in message.encode()).encode()


class WestonTest(unittest.TestCase):
    """quibo on the class's weston, talking to a chat service of each test's own."""

    @classmethod
    def setUpClass(cls):
        cls.bus = dbus.SessionBus()
        cls.weston = Weston()

    @classmethod
    def tearDownClass(cls):
        cls.weston.stop()

    def setUp(self):
        self.service = ChatService()
        self.addCleanup(self.service.close)

    def requests(self):
        with self.service.lock:
            return list(self.service.bodies)


class PortalTest(WestonTest):

    def start_portal(self, **parameters):
        portal = FakePortal(self.bus, **parameters)
        self.addCleanup(portal.stop)
        return portal

    def start_quibo(self, *arguments):
        quibo = Quibo(self.weston, self.service, *arguments)
        self.addCleanup(quibo.stop)
        quibo.attach()
        return quibo

    def activate_sends(self, portal, quibo, message):
        """Puts `message` in the box, activates "send" once and waits for
        its one request; no second one follows."""
        before = len(self.requests())
        quibo.type_text(message)
        portal.mock.Activate("send", dbus.UInt64(int(time.monotonic() * 1000)))
        wait_for(lambda: len(self.requests()) > before,
                 lambda: f"the request for {message!r}; stderr: {quibo.stderr()!r}")
        wait_for(lambda: quibo.input_text() == "", "the input box emptied by the send")
        self.assertEqual(self.requests()[before:], [encoded(message)])

    def test_binds_send_and_each_activation_sends_the_box_once(self):
        for version in (1, 2):
            with self.subTest(version=version):
                portal = self.start_portal(registry=True, version=version,
                                           trigger="Ctrl+Return")
                quibo = self.start_quibo()
                quibo.wait_for_stderr('quibo: the desktop binds "Ctrl+Return" to send\n')
                calls = portal.calls()
                self.assertEqual([name for name, _ in calls],
                                 ["Register", "CreateSession", "ListShortcuts", "BindShortcuts"])
                self.assertEqual(calls[0][1][0], "org.quibo.quibo")
                # The shortcut goes with CreateSession too, where some desktops
                # take it from.
                self.assertEqual(shortcut_list(calls[1][1][0]["shortcuts"]), SEND_RETURN)
                session = calls[2][1][0]
                self.assertEqual(calls[3][1][0], session)
                self.assertTrue(str(session).startswith(PORTAL_PATH + "/session/"))
                self.assertEqual(shortcut_list(calls[3][1][1]), SEND_RETURN)

                self.activate_sends(portal, quibo, "你好 portal")
                self.activate_sends(portal, quibo, "second")
                # Another id, or the release, sends nothing.
                quibo.type_text("stays")
                portal.mock.Activate("other", dbus.UInt64(1))
                portal.mock.EmitSignal(
                    "org.freedesktop.portal.GlobalShortcuts", "Deactivated", "osta{sv}",
                    [dbus.ObjectPath(session), "send", dbus.UInt64(2), dbus.Dictionary(
                        {}, signature="sv")])
                self.activate_sends(portal, quibo, "stays")
                self.assertEqual(len(self.requests()), 3)

                # The user rebinds the key in the desktop's settings.
                portal.mock.ChangeTrigger("Super+Return")
                quibo.wait_for_stderr('quibo: the desktop binds "Super+Return" to send\n')
                self.assertNotIn(WINDOW_MODE, quibo.stderr())
                quibo.stop()
                portal.stop()
                self.service.bodies.clear()

    def test_without_a_registry_the_portal_is_used_all_the_same(self):
        portal = self.start_portal(trigger="Return")
        quibo = self.start_quibo()
        quibo.wait_for_stderr('quibo: the desktop binds "Return" to send\n')
        self.assertEqual([name for name, _ in portal.calls()],
                         ["Register", "CreateSession", "ListShortcuts", "BindShortcuts"])
        self.activate_sends(portal, quibo, "no registry")

    def test_a_session_that_holds_send_is_not_bound_again(self):
        rows = [  # (where the desktop holds "send", the calls quibo makes)
            ("create", ["Register", "CreateSession"]),
            ("list", ["Register", "CreateSession", "ListShortcuts"]),
        ]
        for holds, calls in rows:
            with self.subTest(holds):
                portal = self.start_portal(holds=holds, trigger="F9")
                quibo = self.start_quibo()
                quibo.wait_for_stderr('quibo: the desktop binds "F9" to send\n')
                self.assertEqual([name for name, _ in portal.calls()], calls)
                self.activate_sends(portal, quibo, f"held at {holds}")
                quibo.stop()
                portal.stop()

    def test_the_send_key_is_the_preferred_trigger(self):
        rows = [  # (--send-key, the trigger asked for)
            ("ctrl+alt+f9", "CTRL+ALT+F9"),
            ("LOGO+Return", "LOGO+Return"),
        ]
        for key, trigger in rows:
            with self.subTest(key):
                portal = self.start_portal(trigger=trigger)
                quibo = self.start_quibo("--send-key", key)
                quibo.wait_for_stderr(f'quibo: the desktop binds "{trigger}" to send\n')
                calls = dict(portal.calls())
                for shortcuts in (calls["CreateSession"][0]["shortcuts"],
                                  calls["BindShortcuts"][1]):
                    self.assertEqual(shortcut_list(shortcuts)[0][1]["preferred_trigger"],
                                     trigger)
                quibo.stop()
                portal.stop()

    def test_a_key_bound_after_the_fallback_sends_at_once(self):
        # The user cancels the dialog, then binds a key in the settings.
        portal = self.start_portal(bind=1)
        quibo = self.start_quibo()
        quibo.wait_for_stderr(f"quibo: the desktop cancelled the global send key{WINDOW_MODE}\n")
        portal.mock.ChangeTrigger("Ctrl+F9")
        quibo.wait_for_stderr('quibo: the desktop binds "Ctrl+F9" to send\n')
        self.activate_sends(portal, quibo, "bound later")
        # Taken away again: back to the input box, said once more.
        portal.mock.ChangeTrigger("")
        wait_for(lambda: quibo.stderr().count(WINDOW_MODE) == 2, "the second fallback")
        self.assertIn(f"quibo: the desktop no longer binds the send key{WINDOW_MODE}\n",
                      quibo.stderr())

    def test_each_failure_ends_in_window_mode_said_once(self):
        rows = [  # (name, portal parameters or None for no portal, what quibo says)
            ("no portal on the bus", None, "no desktop portal on the session bus"),
            ("no GlobalShortcuts", dict(shortcuts=False),
             "the desktop portal offers no global shortcuts"),
            ("CreateSession cancelled", dict(create=1), "the desktop cancelled the global send key"),
            ("CreateSession failed", dict(create=2), "the desktop refused the global send key"),
            ("ListShortcuts failed", dict(list=2), "the desktop refused the global send key"),
            ("BindShortcuts cancelled", dict(bind=1), "the desktop cancelled the global send key"),
            ("BindShortcuts failed", dict(bind=2), "the desktop refused the global send key"),
            ("no Response ever", dict(silent=True), "the desktop portal did not answer within 5 s"),
            ("Register never returns", dict(registry=True, mute=True),
             "the desktop portal did not answer within 5 s"),
            ("the portal leaves after binding", dict(trigger="Return"),
             "the desktop portal left the session bus"),
            ("the session closed after binding", dict(trigger="Return"),
             "the desktop closed the shortcut session"),
        ]
        for name, parameters, reason in rows:
            with self.subTest(name):
                portal = self.start_portal(**parameters) if parameters is not None else None
                quibo = self.start_quibo()
                if name == "the portal leaves after binding":
                    quibo.wait_for_stderr("to send\n")
                    portal.stop()
                elif name == "the session closed after binding":
                    quibo.wait_for_stderr("to send\n")
                    portal.mock.CloseSession()
                line = f"quibo: {reason}{WINDOW_MODE}\n"
                quibo.wait_for_stderr(line)
                self.assertEqual(quibo.stderr().count(WINDOW_MODE), 1, quibo.stderr())
                # The window still sends, by its button.
                before = len(self.requests())
                quibo.type_text(f"after {name}")
                quibo.send.queryAction().doAction(0)
                wait_for(lambda: len(self.requests()) == before + 1, f"the send after {name}")
                self.assertEqual(self.requests()[-1], encoded(f"after {name}"))
                self.assertIsNone(quibo.process.poll(), "quibo ended")
                quibo.stop()
                if portal is not None:
                    portal.stop()

    def test_window_mode_never_touches_the_portal(self):
        portal = self.start_portal(registry=True)
        quibo = self.start_quibo("--enter", "window")
        quibo.type_text("window mode")
        quibo.send.queryAction().doAction(0)
        wait_for(lambda: len(self.requests()) == 1, "the send by the button")
        self.assertEqual(portal.calls(), [])
        self.assertNotIn("quibo:", quibo.stderr())


class RealFrontend:
    """xdg-desktop-portal itself, told by a portal file of this test's own
    that the current desktop's GlobalShortcuts are served by `backend`
    (None: no backend for any interface)."""

    def __init__(self, bus, backend):
        self.bus = bus
        self.folder = tempfile.mkdtemp(prefix="quibo-portals-")
        if backend is not None:
            with open(os.path.join(self.folder, "quibo-test.portal"), "w") as f:
                f.write(f"[portal]\nDBusName={backend}\n"
                        "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                        "UseIn=quibo-test\n")
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [FRONTEND, "--verbose"], stdout=self.log, stderr=subprocess.STDOUT,
            env=dict(os.environ, XDG_CURRENT_DESKTOP="quibo-test",
                     XDG_DESKTOP_PORTAL_DIR=self.folder))
        wait_for(lambda: bus.name_has_owner(PORTAL) or self.process.poll() is not None,
                 "xdg-desktop-portal on the bus")
        if self.process.poll() is not None:
            raise AssertionError(f"xdg-desktop-portal ended:\n{self.output()}")

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, True)
        wait_for(lambda: not self.bus.name_has_owner(PORTAL), "xdg-desktop-portal off the bus")


@unittest.skipUnless(os.access(FRONTEND, os.X_OK), f"{FRONTEND} is not installed")
class RealFrontendTest(PortalTest):
    """The same conversation through the real xdg-desktop-portal frontend,
    with the desktop's side (org.freedesktop.impl.portal.GlobalShortcuts)
    a dbusmock backend, as the portal's own tests run it."""

    def start_frontend(self, backend):
        frontend = RealFrontend(self.bus, backend)
        self.addCleanup(frontend.stop)
        return frontend

    def test_binds_send_and_each_activation_sends_the_box_once(self):
        backend = self.start_portal(template=FAKE_BACKEND, name=BACKEND, trigger="Ctrl+Return")
        frontend = self.start_frontend(BACKEND)
        quibo = self.start_quibo()
        quibo.wait_for_stderr('quibo: the desktop binds "Ctrl+Return" to send\n')
        calls = backend.calls()
        # This backend's CreateSession lists no shortcut: quibo binds "send".
        self.assertEqual([name for name, _ in calls], ["CreateSession", "BindShortcuts"],
                         frontend.output())
        self.assertEqual(shortcut_list(calls[0][1][3]["shortcuts"]), SEND_RETURN)
        self.assertEqual(shortcut_list(calls[1][1][2]), SEND_RETURN)
        for message in ("through the frontend", "又一次"):
            before = len(self.requests())
            quibo.type_text(message)
            backend.mock.Activate("send")
            wait_for(lambda: len(self.requests()) > before, f"the request for {message!r}")
            wait_for(lambda: quibo.input_text() == "", "the input box emptied by the send")
            self.assertEqual(self.requests()[before:], [encoded(message)])
        self.assertNotIn(WINDOW_MODE, quibo.stderr())

    def test_a_frontend_without_a_backend_offers_no_global_shortcuts(self):
        self.start_frontend(None)
        quibo = self.start_quibo()
        quibo.wait_for_stderr("quibo: the desktop portal offers no global shortcuts"
                              f"{WINDOW_MODE}\n")

    # The stand-in portal's own cases are not repeated here.
    test_without_a_registry_the_portal_is_used_all_the_same = None
    test_a_session_that_holds_send_is_not_bound_again = None
    test_the_send_key_is_the_preferred_trigger = None
    test_a_key_bound_after_the_fallback_sends_at_once = None
    test_each_failure_ends_in_window_mode_said_once = None
    test_window_mode_never_touches_the_portal = None


if __name__ == "__main__":
    QUIBO = sys.argv.pop(1)
    # Asking for the desktop starts the accessibility bus and its registry
    # (D-Bus activation) before quibo looks for them.
    pyatspi.Registry.getDesktop(0).childCount
    unittest.main(verbosity=2, warnings="ignore")
