#!/usr/bin/python3
# Stopping an answer and starting a new conversation, end to end: the real
# quibo window, the real quibo-robot bridged to an engine of this test's own
# that streams its answer word by word and notes the conversation each
# request carries and when its reader hung up. The window is driven by its
# keys and its transcript's context menu and read over AT-SPI; the history
# is read back with `quibo --history`.
# Run on a private session (app/testing/private_session.sh), on the X
# server of $DISPLAY:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 stop_e2e_test.py \
#       PATH/TO/quibo PATH/TO/quibo-robot
import http.server
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                                "testing"))
from accessible_quibo import AccessibleQuibo, robot_entries, wait_for  # noqa: E402

import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

QUIBO = None  # set from the command line
ROBOT = None
WORD_PAUSE = 0.05  # seconds between the engine's words
STOP_BOUND = 0.5  # seconds from the stop to the engine's connection closed
STOPPED = " [stopped]"
NEW_CONVERSATION = "———— new conversation ————"


def words(stem, count):
    return [f"{stem}-{n} " for n in range(1, count + 1)]


# What the engine answers to each message, one word at a time.
SCRIPTS = {
    "remember me": words("short", 3),
    "a long one": words("long", 400),
}


class Engine:
    """An OpenAI-compatible engine on a free loopback port that streams."""

    def __init__(self):
        self.lock = threading.Lock()
        self.conversations = {}  # message -> the messages its request carried
        self.written = {}  # message -> words written so far
        self.done = set()
        self.hang_ups = {}  # message -> when its reader closed the connection
        engine = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                message = request["messages"][-1]["content"]
                with engine.lock:
                    engine.conversations[message] = request["messages"]
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                for n, word in enumerate(SCRIPTS[message]):
                    # The reader sends nothing more: the socket turns
                    # readable only when it is closed.
                    if select.select([self.connection], [], [], WORD_PAUSE)[0]:
                        with engine.lock:
                            engine.hang_ups[message] = time.monotonic()
                        return
                    chunk = {"choices": [{"index": 0, "delta": {"content": word}}]}
                    self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
                    self.wfile.flush()
                    with engine.lock:
                        engine.written[message] = n + 1
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
                with engine.lock:
                    engine.done.add(message)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hung_up(self, message):
        with self.lock:
            return self.hang_ups.get(message)

    def is_done(self, message):
        with self.lock:
            return message in self.done

    def users_turns(self, message):
        """What the user said in the conversation the request for `message` carried."""
        with self.lock:
            return [m["content"] for m in self.conversations.get(message, []) if m["role"] == "user"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Robot:
    """quibo-robot on a free loopback port; with `engine_url`, bridged to it."""

    def __init__(self, engine_url=None):
        self.home = tempfile.mkdtemp(prefix="quibo-stop-robot-")
        arguments = [ROBOT, "--listen", "127.0.0.1:0"]
        # Without one, the rules alone, whatever engine this machine runs.
        arguments += ["--engine", engine_url, "--model", "m"] if engine_url else ["--engine", "none"]
        self.process = subprocess.Popen(arguments, env=dict(os.environ, XDG_CONFIG_HOME=self.home),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.address = None
        while self.address is None:
            line = self.process.stderr.readline()
            if not line:
                raise AssertionError("the robot ended before it listened")
            if "listening on " in line:
                self.address = line.rsplit(" ", 1)[1].strip()
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        shutil.rmtree(self.home, True)


class Window(AccessibleQuibo):
    """quibo in English, its history kept, talking to `address`."""

    def __init__(self, address):
        super().__init__(QUIBO, ["--no-robot", "--service", address],
                         {"QT_QPA_PLATFORM": "xcb", "LC_ALL": "C.UTF-8"},
                         unset=("LANGUAGE", "LC_MESSAGES", "LANG"))
        self.menus = 0
        self.attach()

    def text_shown(self):
        return self.transcript().replace("\u2028", "\n").replace("\u2029", "\n")

    def focus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self._x_window()], check=True,
                       timeout=30)

    def key(self, keys):
        """Presses `keys` in the window, as a user does; returns when it was pressed."""
        self.focus()
        pressed = time.monotonic()
        subprocess.run(["xdotool", "key", keys], check=True, timeout=30)
        return pressed

    def open_menu(self):
        """Right-clicks the transcript and moves into its context menu with
        Down, as a keyboard user does; returns the menu's items by their
        names (the shortcut after a tab left out). A popup menu is no child
        of the application on the accessibility bus: it is found as the
        parent of the item that takes the focus."""
        focused = []

        def on_focus(event):
            if event.detail1 == 1 and event.source.getRoleName() == "menu item":
                focused.append(event.source)

        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        try:
            window = self._x_window()
            # Somewhere new each time: a move with --sync to where the
            # pointer already is waits for a motion that never comes.
            self.menus += 1
            subprocess.run(["xdotool", "mousemove", "--sync", "--window", window,
                            str(100 + 10 * self.menus), "100", "click", "3"], check=True,
                           timeout=30)
            context = GLib.MainContext.default()
            deadline = time.time() + 30
            pressed = time.time() - 0.3
            while not focused and time.time() < deadline:
                # Down once the menu is up; again if it was not up yet.
                if time.time() > pressed + 0.5:
                    subprocess.run(["xdotool", "key", "Down"], check=True, timeout=30)
                    pressed = time.time()
                while context.iteration(False):
                    pass
                time.sleep(0.02)
        finally:
            pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
        if not focused:
            raise AssertionError("timed out waiting for the transcript's context menu")
        return {item.name.split("\t")[0]: item for item in focused[-1].parent if item.name}

    def choose(self, item):
        """Chooses a menu item (an accessible node); returns when it was
        chosen, with the menu closed."""
        chosen = time.monotonic()
        item.queryAction().doAction(0)
        try:
            wait_for(lambda: not item.getState().contains(pyatspi.STATE_SHOWING), "", seconds=2)
        except AssertionError:
            # Qt's accessible action triggers the item and leaves its menu up.
            subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=30)
        return chosen

    def close_menu(self, items):
        """Closes the menu with Esc, which then does not reach the window."""
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=30)
        wait_for(lambda: not next(iter(items.values())).getState().contains(
            pyatspi.STATE_SHOWING), "the menu closed")

    def history(self):
        """`quibo --history 20` on this window's history, once it has closed."""
        self.close_with_close_box()
        return subprocess.run([QUIBO, "--history", "20"], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, XDG_CONFIG_HOME=self.home,
                                                   XDG_DATA_HOME=self.home,
                                                   LC_ALL="C.UTF-8")).stdout


class StopAndStartOverTest(unittest.TestCase):
    def setUp(self):
        self.engine = Engine()
        self.addCleanup(self.engine.close)
        self.robot = Robot(self.engine.url)
        self.addCleanup(self.robot.stop)
        self.window = Window(self.robot.address)
        self.addCleanup(self.window.stop)

    def start_over_then_stop(self, start_over, stop):
        """A first exchange; a new conversation; a long answer stopped. The
        two steps are made by `start_over` and `stop`, each returning when
        it acted."""
        self.window.say("remember me")
        wait_for(lambda: self.window.text_shown().endswith("short-3\n"), "the first answer whole")
        start_over()
        wait_for(lambda: NEW_CONVERSATION in self.window.text_shown(), "the new conversation's line")

        self.window.say("a long one")
        wait_for(lambda: "long-3 " in self.window.text_shown(), "the long answer's first words")
        # The robot's new conversation: the engine hears nothing of the first.
        self.assertEqual(self.engine.users_turns("a long one"), ["a long one"])
        stopped = stop()
        hung_up = wait_for(lambda: self.engine.hung_up("a long one"),
                           "the engine's connection closed", seconds=10)
        self.assertLess(hung_up - stopped, STOP_BOUND)
        self.assertFalse(self.engine.is_done("a long one"))

        shown = wait_for(lambda: (lambda text: text if text.endswith(STOPPED + "\n") else None)(
            self.window.text_shown()), lambda: f"the stop's mark; shown: {self.window.text_shown()!r}")
        stopped_entry = robot_entries(shown)[-1]
        kept = stopped_entry[:-len(STOPPED)]
        self.assertTrue(kept.startswith("long-1 long-2 long-3"), stopped_entry)
        self.assertTrue("".join(SCRIPTS["a long one"]).startswith(kept), stopped_entry)
        self.assertEqual(shown, "\n屌丝：remember me\n\nQuibo：short-1 short-2 short-3\n"
                         f"\n{NEW_CONVERSATION}\n"
                         f"\n屌丝：a long one\n\nQuibo：{stopped_entry}\n")
        # Nothing more comes of the stopped answer.
        time.sleep(5 * WORD_PAUSE)
        self.assertEqual(self.window.text_shown(), shown)

        lines = [line.split(" ", 2)[2] for line in self.window.history().splitlines()]
        self.assertEqual(lines, ["屌丝：remember me", "Quibo：short-1 short-2 short-3",
                                 NEW_CONVERSATION, "屌丝：a long one", f"Quibo：{stopped_entry}"])
        self.assertEqual(self.window.stderr(), "")

    def test_by_the_keys(self):
        self.start_over_then_stop(lambda: self.window.key("ctrl+n"),
                                  lambda: self.window.key("ctrl+shift+BackSpace"))

    def test_by_the_context_menu_which_names_the_engine(self):
        engine_line = f"Engine: {self.engine.url}, model m"

        def start_over():
            items = self.window.open_menu()
            self.assertIn(engine_line, items)
            self.assertIn("Copy", items)
            self.assertIn("Select All", items)
            self.assertFalse(items["Stop the Answer"].getState().contains(pyatspi.STATE_ENABLED))
            return self.window.choose(items["New Conversation"])

        def stop():
            items = self.window.open_menu()
            self.assertTrue(items["Stop the Answer"].getState().contains(pyatspi.STATE_ENABLED))
            return self.window.choose(items["Stop the Answer"])

        self.start_over_then_stop(start_over, stop)


class RulesTest(unittest.TestCase):
    def test_the_menu_says_the_engine_is_not_known_then_that_the_rules_answer(self):
        robot = Robot()
        self.addCleanup(robot.stop)
        window = Window(robot.address)
        self.addCleanup(window.stop)
        items = window.open_menu()
        self.assertIn("Engine: not known until the robot answers", items)
        window.close_menu(items)
        window.say("1+1")
        # The rules word their sum in more than one way.
        wait_for(lambda: [entry for entry in robot_entries(window.text_shown()) if "2" in entry],
                 lambda: f"the rules' sum: {window.text_shown()!r}")
        items = window.open_menu()
        self.assertIn("Engine: none, the robot's rules answer", items)
        window.close_menu(items)
        # Esc closed the menu, not the window.
        self.assertIsNone(window.process.poll())


if __name__ == "__main__":
    QUIBO = sys.argv.pop(1)
    ROBOT = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
