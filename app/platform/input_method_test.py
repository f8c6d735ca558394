#!/usr/bin/python3
# Chinese typed through a real input method, in both Enter modes: fcitx5
# with pinyin (through fcitx5-qt) or ibus with libpinyin (through Qt's own
# ibus plug-in), on an Xvfb of the test's own, with the input method on the
# test's private session bus. Keys are typed with xdotool into quibo's input
# box as a user types them; each case checks the exact request the chat
# service receives, that it comes once, that no empty-input box opened and
# that the input box is empty afterwards. One quibo per Enter mode runs all
# the cases.
# Run on a private session (app/testing/private_session.sh) whose bus starts
# nothing of its own but the accessibility bus:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 input_method_test.py \
#       fcitx5|ibus PATH/TO/quibo
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from accessible_quibo import AccessibleQuibo, request_close, wait_for, xlib  # noqa: E402
from chat_service import ChatService  # noqa: E402

METHOD = None  # "fcitx5" or "ibus", from the command line
QUIBO = None
SETTLE = 0.5  # seconds a case waits for a second, doubled request


def wire(text):
    """The request body for `text`: every UTF-8 byte percent-encoded."""
    return b"para=" + "".join(f"%{b:02X}" for b in text.encode()).encode()


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            self.display = ":" + numbers.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait()


class InputMethod:
    """The input method's daemon, its folder and how to turn it on and off."""

    def __init__(self, display):
        self.home = tempfile.mkdtemp(prefix="quibo-im-")
        self.env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=f"{self.home}/config",
                        XDG_DATA_HOME=f"{self.home}/data", XDG_CACHE_HOME=f"{self.home}/cache",
                        HOME=self.home)
        self.env.pop("WAYLAND_DISPLAY", None)
        os.makedirs(f"{self.home}/config", exist_ok=True)
        self.quibo_env = {}
        self.start()

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=30)

    def stop(self):
        os.kill(self.process.pid, signal.SIGCONT)
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class Fcitx5(InputMethod):
    def start(self):
        os.makedirs(f"{self.home}/config/fcitx5", exist_ok=True)
        with open(f"{self.home}/config/fcitx5/profile", "w") as profile:
            profile.write("[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                          "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                          "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n"
                          "[GroupOrder]\n0=Default\n")
        self.process = subprocess.Popen(
            ["fcitx5", "--disable=clipboard,notificationitem,kimpanel,wayland,waylandim"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = dbus.SessionBus()
        wait_for(lambda: bus.name_has_owner("org.fcitx.Fcitx5"), "fcitx5 on the bus")
        self.quibo_env = {"QT_IM_MODULE": "fcitx", "XMODIFIERS": "@im=fcitx"}

    def turn_on(self):
        # fcitx5 keeps the state of each input context: the one focused now.
        self.run("fcitx5-remote", "-o")
        wait_for(lambda: self.run("fcitx5-remote").stdout.strip() == "2", "pinyin turned on")

    def turn_off(self):
        self.run("fcitx5-remote", "-c")
        wait_for(lambda: self.run("fcitx5-remote").stdout.strip() == "1", "pinyin turned off")


class Ibus(InputMethod):
    def start(self):
        os.makedirs(f"{self.home}/config/glib-2.0/settings", exist_ok=True)
        with open(f"{self.home}/config/glib-2.0/settings/keyfile", "w") as keyfile:
            keyfile.write("[desktop/ibus/general]\npreload-engines=['libpinyin', 'xkb:us::eng']\n")
        self.env["GSETTINGS_BACKEND"] = "keyfile"
        self.process = subprocess.Popen(
            ["ibus-daemon", "--replace", "--xim", "--panel=disable"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.run("ibus", "address").stdout.startswith("unix:"),
                 "ibus-daemon's address")
        wait_for(lambda: "libpinyin" in self.run("ibus", "list-engine").stdout,
                 "ibus's engines")
        # Qt's plug-in reads the daemon's address only from the file ibus-daemon
        # writes under $XDG_CONFIG_HOME/ibus/bus/, not from IBUS_ADDRESS.
        self.quibo_env = {"QT_IM_MODULE": "ibus", "XMODIFIERS": "@im=ibus",
                          "XDG_CONFIG_HOME": self.env["XDG_CONFIG_HOME"]}

    def engine(self):
        return self.run("ibus", "engine").stdout.strip()

    def use(self, engine):
        # `ibus engine NAME` exits 1 even when it works: read the engine back.
        self.run("ibus", "engine", engine)
        wait_for(lambda: self.engine() == engine, f"ibus's engine {engine}")

    def turn_on(self):
        self.use("libpinyin")

    def turn_off(self):
        self.use("xkb:us::eng")


class OtherWindow:
    """A plain window of another X client, mapped, for Enter pressed elsewhere."""

    def __init__(self):
        x11 = xlib()
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("cannot open the X display")
        window = x11.XCreateSimpleWindow(self.display, x11.XDefaultRootWindow(self.display),
                                         0, 0, 200, 100, 0, 0, 0xFFFFFF)
        x11.XMapWindow(self.display, window)
        x11.XSync(self.display, 0)
        self.id = str(window)


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True, timeout=30)


class Quibo(AccessibleQuibo):
    def __init__(self, service, mode, method):
        super().__init__(QUIBO, ["--no-robot", "--no-history", "--enter", mode, "--service",
                                 service.address],
                         {"QT_QPA_PLATFORM": "xcb", **method.quibo_env}, unset=("WAYLAND_DISPLAY",))
        self.attach()
        self.window = self._x_window()

    def focus_input_box(self):
        xdotool("windowfocus", "--sync", self.window)
        xdotool("mousemove", "--window", self.window, "200", "400", "click", "1")
        wait_for(lambda: self.input.getState().contains(pyatspi_focused()), "the input box's focus")

    def click_send(self):
        xdotool("mousemove", "--window", self.window, "528", "404", "click", "1")

    def message_boxes(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                str(self.process.pid), "--name", "^提示$"],
                               capture_output=True, text=True).stdout.split()
        return [window for window in found if window != self.window]

    def ended(self):
        """Raises with quibo's output when it has ended (a crash)."""
        if self.process.poll() is not None:
            raise AssertionError(f"quibo ended ({self.process.returncode}):\n{self.all_stderr()}")
        return False

    def stop(self):
        if self.process.poll() is None:
            request_close(int(self.window))
        self.process.wait(timeout=30)


def pyatspi_focused():
    import pyatspi
    return pyatspi.STATE_FOCUSED


def keys(*names):
    xdotool("key", "--delay", "60", *names)


class InputMethodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        os.environ["DISPLAY"] = cls.xvfb.display
        cls.method = (Fcitx5 if METHOD == "fcitx5" else Ibus)(cls.xvfb.display)
        cls.service = ChatService()
        cls.other = OtherWindow()

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        cls.method.stop()
        cls.xvfb.stop()

    def composing_then_enter(self, quibo):
        keys("n", "i", "h", "a", "o", "Return")
        # The first Enter is the input method's: it commits the letters typed.
        wait_for(lambda: quibo.input_text() == "nihao", lambda: repr(quibo.input_text()))
        self.assertEqual(len(self.service.bodies), self.before, "Enter that commits sent")
        keys("Return")

    def behind_a_paused_input_method(self, quibo):
        os.kill(self.method.process.pid, signal.SIGSTOP)
        typing = subprocess.Popen(["xdotool", "key", "--delay", "60", "n", "i", "h", "a", "o",
                                   "space", "Return"])
        time.sleep(0.3)
        os.kill(self.method.process.pid, signal.SIGCONT)
        typing.wait(timeout=30)

    def button_while_composing(self, quibo):
        keys("n", "i", "h", "a", "o")
        time.sleep(0.3)
        quibo.click_send()

    def enter_in_another_window(self, quibo):
        keys("n", "i", "h", "a", "o", "space")
        wait_for(lambda: quibo.input_text() == "你好", lambda: repr(quibo.input_text()))
        xdotool("windowfocus", "--sync", self.other.id)
        keys("Return")
        wait_for(lambda: len(self.service.bodies) > self.before, "the send from elsewhere")
        quibo.focus_input_box()

    def switched_off(self, quibo):
        self.method.turn_off()
        keys("h", "e", "l", "l", "o", "Return")

    CASES = [
        ("a candidate picked, then Enter",
         lambda self, quibo: keys("n", "i", "h", "a", "o", "space", "Return"), "你好"),
        ("Enter while composing", composing_then_enter, "nihao"),
        ("keys queued behind a paused input method", behind_a_paused_input_method, "你好"),
        ("the button while composing", button_while_composing, "nihao"),
        ("Chinese punctuation",
         lambda self, quibo: keys("n", "i", "h", "a", "o", "space", "comma", "Return"), "你好，"),
        ("the input method switched off", switched_off, "hello"),
    ]
    # Enter pressed while another window has the focus sends only in global mode.
    GLOBAL_CASES = [("Enter in another window", enter_in_another_window, "你好")]

    def run_cases(self, mode):
        quibo = Quibo(self.service, mode, self.method)
        try:
            quibo.focus_input_box()
            self.method.turn_on()
            cases = self.CASES
            if mode == "global":
                # Before the input method is switched off, the last case.
                cases = cases[:-1] + self.GLOBAL_CASES + cases[-1:]
            for name, action, expected in cases:
                quibo.ended()
                with self.subTest(mode=mode, case=name):
                    started = time.monotonic()
                    with self.service.lock:
                        self.before = len(self.service.bodies)
                    try:
                        action(self, quibo)
                        wait_for(lambda: len(self.service.bodies) > self.before
                                 or quibo.message_boxes() or quibo.ended(), "a request",
                                 seconds=15)
                        time.sleep(SETTLE)
                        boxes = quibo.message_boxes()
                        for box in boxes:
                            request_close(int(box))
                        with self.service.lock:
                            sent = self.service.bodies[self.before:]
                        left = quibo.input_text()
                    finally:
                        wait_for(lambda: not quibo.message_boxes(), "the message box to close")
                        quibo.input.queryEditableText().setTextContents("")
                    self.assertEqual(sent, [wire(expected)])
                    self.assertEqual(boxes, [], "the empty-input box opened")
                    self.assertEqual(left, "")
                    print(f"{mode}: {name}: {time.monotonic() - started:.1f} s", file=sys.stderr)
        finally:
            quibo.stop()
            if os.environ.get("QUIBO_TEST_VERBOSE"):
                print(quibo.all_stderr(), file=sys.stderr)

    def test_enter_from_the_whole_desktop(self):
        self.run_cases("global")

    def test_enter_in_the_window(self):
        self.run_cases("window")


if __name__ == "__main__":
    METHOD, QUIBO = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
