#!/usr/bin/python3
# Streamed answers end to end: the real quibo window, the real quibo-robot
# and an engine of this test's own that writes its answer one word every
# 200 ms as server-sent events. The transcript is read over AT-SPI, as a
# screen reader reads it, on this test's own D-Bus session.
# Run on a private session (app/testing/private_session.sh), on the X
# server of $DISPLAY:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 streaming_e2e_test.py \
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
from accessible_quibo import AccessibleQuibo, clipboard_text, robot_entries, wait_for  # noqa: E402

QUIBO = None  # set from the command line
ROBOT = None
WORD_PAUSE = 0.2  # seconds between the engine's words


def words(stem, count):
    return [f"{stem}-{n} " for n in range(1, count + 1)]


# What the engine answers to each message: its words, and whether it writes
# them one by one (a stream) or all at once as one JSON body.
SCRIPTS = {
    "please stream": (["Once ", "upon ", "a ", "time ", "there ", "was ", "a ", "small ",
                       "robot ", "who ", "loved ", "words."], "stream"),
    "please answer whole": (["Once ", "upon ", "a ", "time ", "there ", "was ", "a ", "small ",
                             "robot ", "who ", "loved ", "words."], "whole"),
    "first of two": (words("alpha", 10), "stream"),
    "second of two": (words("beta", 10), "stream"),
    "a long one": (words("long", 200), "stream"),
    "copy me": (words("copy", 200), "stream"),
}


class Engine:
    """An OpenAI-compatible engine on a free loopback port."""

    def __init__(self):
        self.lock = threading.Lock()
        self.written = {}  # message -> words written so far
        self.done = set()  # messages whose answer is complete
        self.hang_ups = {}  # message -> when its reader closed the connection
        engine = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                message = request["messages"][-1]["content"]
                answer, how = SCRIPTS[message]
                if how == "whole" or not request.get("stream"):
                    body = json.dumps({"choices": [{"message": {
                        "role": "assistant", "content": "".join(answer)}}]}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    engine.note(message, len(answer), True)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                for n, word in enumerate(answer):
                    # The reader sends nothing more: the socket turns
                    # readable only when it is closed.
                    if select.select([self.connection], [], [], WORD_PAUSE)[0]:
                        engine.hung_up(message)
                        return
                    chunk = {"choices": [{"index": 0, "delta": {"content": word}}]}
                    self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
                    self.wfile.flush()
                    engine.note(message, n + 1, False)
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
                engine.note(message, len(answer), True)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def note(self, message, written, done):
        with self.lock:
            self.written[message] = written
            if done:
                self.done.add(message)

    def hung_up(self, message):
        with self.lock:
            self.hang_ups[message] = time.monotonic()

    def state(self, message):
        with self.lock:
            return self.written.get(message, 0), message in self.done

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StreamingTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quibo-stream-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.engine = Engine()
        self.addCleanup(self.engine.close)
        self.robot = subprocess.Popen(
            [ROBOT, "--listen", "127.0.0.1:0", "--engine", self.engine.url, "--model", "m"],
            env=dict(os.environ, XDG_CONFIG_HOME=self.home), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_robot)
        address = None
        while address is None:
            line = self.robot.stderr.readline()
            if not line:
                self.fail("the robot ended before it listened")
            if "listening on " in line:
                address = line.rsplit(" ", 1)[1].strip()
        threading.Thread(target=self.robot.stderr.read, daemon=True).start()
        self.window = AccessibleQuibo(QUIBO, ["--no-robot", "--no-history", "--service", address],
                                      {"QT_QPA_PLATFORM": "xcb"})
        self.addCleanup(self.window.stop)
        self.window.attach()

    def stop_robot(self):
        self.robot.terminate()
        self.robot.wait(timeout=60)

    def shown(self):
        return self.window.transcript().replace("\u2028", "\n").replace("\u2029", "\n")

    def test_the_answer_shows_while_the_engine_writes_it_and_ends_as_if_sent_whole(self):
        self.window.say("please stream")
        # Words show while the engine has more of them still to write.
        early = wait_for(lambda: self.shown_while_writing("please stream", "Quibo：Once upon"),
                         lambda: f"the first words while the engine writes; shown: {self.shown()!r}")
        self.assertIn("Quibo：Once upon", early)
        wait_for(lambda: self.engine.state("please stream")[1], "the end of the stream")
        self.window.say("please answer whole")
        wait_for(lambda: len(robot_entries(self.shown())) == 2 and
                 self.engine.state("please answer whole")[1] and
                 robot_entries(self.shown())[1].endswith("words."),
                 lambda: f"the whole answer; shown: {self.shown()!r}")
        streamed, whole = robot_entries(self.shown())
        self.assertEqual(streamed, "".join(SCRIPTS["please stream"][0]))
        self.assertEqual(streamed, whole)
        self.assertEqual(self.shown(), "\n屌丝：please stream\n\nQuibo：" + streamed +
                         "\n\n屌丝：please answer whole\n\nQuibo：" + whole + "\n")

    def shown_while_writing(self, message, expected):
        written, _ = self.engine.state(message)
        text = self.shown()
        # Looked at again after reading: the engine was still writing then.
        return text if expected in text and not self.engine.state(message)[1] and written else None

    def test_two_overlapping_answers_each_stay_whole_in_their_own_entry(self):
        self.window.say("first of two")
        wait_for(lambda: "alpha-1" in self.shown(), "the first answer's first words")
        self.window.say("second of two")
        wait_for(lambda: all(self.engine.state(m)[1] for m in ("first of two", "second of two"))
                 and [e.split(" ")[-1] for e in robot_entries(self.shown())] ==
                 ["alpha-10", "beta-10"],
                 lambda: f"both answers whole; shown: {self.shown()!r}")
        self.assertEqual(robot_entries(self.shown()),
                         ["".join(SCRIPTS["first of two"][0]).strip(),
                          "".join(SCRIPTS["second of two"][0]).strip()])
        self.assertTrue(self.shown().startswith("\n屌丝：first of two\n\nQuibo：alpha-1 "),
                        self.shown())

    def copied(self, containing):
        """The transcript copied with Ctrl+A, Ctrl+C, once the copy holds
        `containing` (the keys reach the window a moment after they are sent)."""
        return wait_for(lambda: self.copy_holding(containing),
                        lambda: f"a copy holding {containing!r}; clipboard: {clipboard_text()!r}")

    def copy_holding(self, containing):
        copy = self.window.copy_transcript()
        return copy if copy is not None and containing in copy else None

    def test_a_copy_mid_answer_holds_the_words_shown_so_far(self):
        self.window.say("copy me")
        wait_for(lambda: "copy-3 " in self.shown(), "the answer's first words")
        before = self.shown()
        copy = self.copied("屌丝：copy me")
        after = self.shown()
        self.assertFalse(self.engine.state("copy me")[1], "the answer ended before the copy")
        # The copy was made between the two looks at the window: it holds at
        # least what showed before, and nothing that had not shown after.
        self.assertTrue(copy.startswith(before), f"copy {copy!r}, shown before {before!r}")
        self.assertTrue(after.startswith(copy), f"copy {copy!r}, shown after {after!r}")

    def test_a_copy_of_the_whole_answer_is_the_transcript(self):
        self.window.say("please stream")
        wait_for(lambda: self.engine.state("please stream")[1] and
                 self.shown().endswith("words.\n"),
                 lambda: f"the whole answer; shown: {self.shown()!r}")
        self.assertEqual(self.copied("words."), "\n屌丝：please stream\n\nQuibo：" +
                         "".join(SCRIPTS["please stream"][0]) + "\n")

    def test_closing_the_window_mid_answer_ends_the_engines_answer_within_a_second(self):
        self.window.say("a long one")
        wait_for(lambda: "long-3" in self.shown(), "the long answer's first words")
        closed = time.monotonic()
        self.assertEqual(self.window.close_with_close_box(), 0, self.window.all_stderr())
        wait_for(lambda: "a long one" in self.engine.hang_ups, "the engine's connection closed",
                 seconds=30)
        self.assertLess(self.engine.hang_ups["a long one"] - closed, 1.0)
        self.assertFalse(self.engine.state("a long one")[1])


if __name__ == "__main__":
    QUIBO = sys.argv.pop(1)
    ROBOT = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
