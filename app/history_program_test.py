#!/usr/bin/python3
# The history with the real quibo program: two windows writing one history
# file at once, a transcript brought back with --restore, history files
# quibo cannot use, and a disk that fills and empties again. Each window talks to a loopback chat service of this
# test's own; the window is driven and read over AT-SPI (its accessible
# tree); it is closed with Esc (pressed with xdotool) or the close request
# a window manager sends.
# Run on a private session (app/testing/private_session.sh), on the X
# server of $DISPLAY:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 history_program_test.py PATH/TO/quibo
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
from accessible_quibo import PATIENCE, AccessibleQuibo, wait_for  # noqa: E402
from chat_service import ChatService  # noqa: E402

QUIBO = None  # set from the command line
HISTORY_OFF = "quibo: history is off for this run: "
HISTORY_PAUSED = "quibo: history is paused: "
HISTORY_ON_AGAIN = "quibo: history is on again: "
HISTORY_LOST = "quibo: history is off: "


class Window(AccessibleQuibo):
    """A quibo process on the test's X server, its config and data below
    `home` (one history file for every window of a test); attach() finds
    its window on the accessibility bus."""

    def __init__(self, home, service, *arguments):
        super().__init__(QUIBO, ["--no-robot", "--service", service.address, *arguments],
                         {"QT_QPA_PLATFORM": "xcb", "XDG_DATA_HOME": os.path.join(home, "data"),
                          "XDG_CONFIG_HOME": os.path.join(home, "config")})

    def wait_for_answers(self, messages):
        """Waits until the transcript holds each message twice: the user's
        entry and the echo's."""
        wait_for(lambda: all(self.transcript().count(m) >= 2 for m in messages),
                 lambda: f"answers to {messages} in quibo {self.process.pid}; "
                 f"shown: {self.transcript()!r}; stderr: {self.all_stderr()!r}")


class HistoryProgramTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quibo-history-")
        self.folder = os.path.join(self.home, "data", "quibo")
        self.file = os.path.join(self.folder, "history.sqlite3")
        self.service = ChatService()
        self.windows = []
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(self.service.close)

    def tearDown(self):
        for window in self.windows:
            window.stop()

    def start_window(self, *arguments):
        window = Window(self.home, self.service, *arguments)
        self.windows.append(window)
        return window

    def open_window(self, *arguments):
        window = self.start_window(*arguments)
        window.attach()
        return window

    def stored_entries(self):
        """(pid, speaker, text) of every entry in the history file."""
        db = sqlite3.connect(f"file:{self.file}?mode=ro", uri=True)
        try:
            return db.execute("SELECT sessions.pid, speaker, text FROM entries "
                              "JOIN sessions ON sessions.id = entries.session "
                              "ORDER BY entries.id").fetchall()
        finally:
            db.close()

    def test_two_windows_writing_one_history_file_lose_nothing(self):
        # Started together, so that both may find no file yet and create it.
        first = self.start_window()
        second = self.start_window()
        first.attach()
        second.attach()
        sent = {first: [], second: []}
        for n in range(6):
            for tag, window in (("甲", first), ("乙", second)):
                message = f"{tag}{n}号消息"
                window.say(message)
                sent[window].append(message)
        for window, messages in sent.items():
            window.wait_for_answers(messages)
        pids = {window: window.process.pid for window in sent}
        for window in sent:
            self.assertEqual(window.close_with_esc(), 0, window.all_stderr())
            self.assertNotIn(HISTORY_OFF, window.all_stderr())

        entries = self.stored_entries()
        for window, messages in sent.items():
            own = [(speaker, text) for pid, speaker, text in entries if pid == pids[window]]
            expected = [e for m in messages for e in (("user", m), ("robot", m))]
            self.assertCountEqual(own, expected, f"quibo {pids[window]}: {entries}")
        self.assertEqual(len(entries), 24, entries)

    def test_restore_shows_the_last_runs_transcript(self):
        first = self.open_window()
        messages = ["你好", "今天天气怎么样？", "plain ascii & <tags> %41+", "笑😀€", "长" * 300]
        for message in messages:
            first.say(message)
            first.wait_for_answers([message])
        earlier = first.transcript()
        self.assertEqual(first.close_with_esc(), 0, first.all_stderr())

        again = self.open_window("--restore")
        wait_for(lambda: again.transcript() == earlier,
                 lambda: f"the restored transcript; shown: {again.transcript()!r}, "
                 f"earlier: {earlier!r}")
        # The restored run goes on chatting after the earlier entries.
        again.say("接着聊")
        again.wait_for_answers(["接着聊"])
        self.assertTrue(again.transcript().startswith(earlier), again.transcript())
        self.assertEqual(again.close_with_close_box(), 0, again.all_stderr())
        # The restored entries are shown, not stored a second time.
        texts = [text for _, _, text in self.stored_entries()]
        self.assertEqual(texts, [m for m in messages + ["接着聊"] for _ in range(2)])

    def test_an_unusable_history_file_leaves_the_window_working(self):
        # (case, preparation giving the check afterwards, part of the reason given)
        cases = [("corrupt file", self.corrupt_file, "not a database; kept aside as "),
                 ("newer schema", self.newer_schema, "written by a newer quibo (schema 99)"),
                 ("read-only folder", self.read_only_folder, "cannot create")]
        for name, prepare, reason in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, "data"), True)
                os.makedirs(self.folder)
                check = prepare()
                window = self.open_window()
                window.say("还在吗")
                window.wait_for_answers(["还在吗"])
                self.assertEqual(window.close_with_esc(), 0, window.all_stderr())
                lines = [l for l in window.all_stderr().splitlines() if l.startswith(HISTORY_OFF)]
                self.assertEqual(len(lines), 1, f"{name}: {window.all_stderr()!r}")
                self.assertIn(self.file, lines[0], name)
                self.assertIn(reason, lines[0], name)
                check()

    def mount_small_disk(self):
        """The data folder as a small tmpfs of its own (CI runs as root)."""
        if os.geteuid() != 0:
            self.skipTest("not root: cannot mount a small file system to fill")
        os.makedirs(self.folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs",
                                  self.folder], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small file system: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", self.folder])

    def fill_disk(self):
        """Takes all the room left on the data folder's file system."""
        filler = os.path.join(self.folder, "filler")
        block = b"f" * 4096
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(block)
            except OSError:
                pass
        return filler

    def lines(self, window, start):
        return [l for l in window.all_stderr().splitlines() if l.startswith(start)]

    def assert_sound(self):
        db = sqlite3.connect(f"file:{self.file}?mode=ro", uri=True)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            db.close()

    def window_on_a_full_disk(self):
        """A window with one exchange stored, then the disk filled; and the
        file that fills it."""
        self.mount_small_disk()
        window = self.open_window()
        window.say("满之前")
        window.wait_for_answers(["满之前"])
        wait_for(lambda: len(self.stored_entries()) == 2, "the first exchange stored")
        return window, self.fill_disk()

    def test_a_full_disk_holds_the_history_back_until_there_is_room(self):
        window, filler = self.window_on_a_full_disk()
        meanwhile = [f"磁盘满了{n}" for n in range(3)]
        for message in meanwhile:
            window.say(message)
            window.wait_for_answers([message])  # the window works on
        wait_for(lambda: self.lines(window, HISTORY_PAUSED),
                 lambda: f"the pause said; stderr: {window.all_stderr()!r}")
        os.unlink(filler)
        window.say("又有空间了")
        window.wait_for_answers(["又有空间了"])
        wait_for(lambda: self.lines(window, HISTORY_ON_AGAIN),
                 lambda: f"the history on again; stderr: {window.all_stderr()!r}")
        self.assertEqual(window.close_with_esc(), 0, window.all_stderr())
        paused = self.lines(window, HISTORY_PAUSED)
        self.assertEqual(len(paused), 1, window.all_stderr())
        self.assertIn("full", paused[0])
        self.assertEqual(len(self.lines(window, HISTORY_ON_AGAIN)), 1, window.all_stderr())
        self.assertNotIn(HISTORY_OFF, window.all_stderr())
        messages = ["满之前", *meanwhile, "又有空间了"]
        self.assertEqual([(speaker, text) for _, speaker, text in self.stored_entries()],
                         [(who, m) for m in messages for who in ("user", "robot")])
        self.assert_sound()

    def test_an_end_on_a_full_disk_keeps_the_history_file_sound(self):
        window, filler = self.window_on_a_full_disk()
        window.say("来不及存")
        window.wait_for_answers(["来不及存"])
        self.assertEqual(window.close_with_esc(), 0, window.all_stderr())
        os.unlink(filler)
        said = window.all_stderr()
        self.assertLessEqual(len(self.lines(window, HISTORY_PAUSED)), 1, said)
        self.assertEqual(len(self.lines(window, HISTORY_LOST)), 1, said)
        self.assert_sound()
        self.assertEqual([text for _, _, text in self.stored_entries()], ["满之前"] * 2)

    def corrupt_file(self):
        garbage = b"this is no database " * 300
        with open(self.file, "wb") as f:
            f.write(garbage)

        def check():
            kept = [n for n in os.listdir(self.folder) if n.startswith("history.sqlite3.corrupt-")]
            self.assertEqual(len(kept), 1, os.listdir(self.folder))
            with open(os.path.join(self.folder, kept[0]), "rb") as f:
                self.assertEqual(f.read(), garbage, "the corrupt file was changed")
        return check

    def newer_schema(self):
        db = sqlite3.connect(self.file)
        db.executescript("CREATE TABLE later(x); INSERT INTO later VALUES (1);"
                         "PRAGMA user_version = 99;")
        db.close()
        with open(self.file, "rb") as f:
            before = f.read()

        def check():
            with open(self.file, "rb") as f:
                self.assertEqual(f.read(), before, "the newer file was changed")
            self.assertEqual(sorted(os.listdir(self.folder)), ["history.sqlite3"])
        return check

    def read_only_folder(self):
        # Permissions do not bind root: a read-only mount does.
        if os.geteuid() == 0:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                                      self.folder], capture_output=True).returncode == 0
            if mounted:
                self.addCleanup(subprocess.run, ["umount", "-l", self.folder])
                subprocess.run(["mount", "-o", "remount,ro", self.folder], check=True)
            else:
                self.skipTest("root without the right to mount: cannot make a folder read-only")
        else:
            os.chmod(self.folder, 0o500)
            self.addCleanup(os.chmod, self.folder, 0o700)

        def check():
            self.assertEqual(os.listdir(self.folder), [])
        return check


if __name__ == "__main__":
    QUIBO = sys.argv.pop(1)
    # Asking for the desktop starts the accessibility bus and its registry
    # (D-Bus activation) before quibo looks for them.
    pyatspi.Registry.getDesktop(0).childCount
    unittest.main(verbosity=2, warnings="ignore")
