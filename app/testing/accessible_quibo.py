"""quibo as a process whose window is driven over AT-SPI, for the desktop
tests that run it on a private session bus (portal_test.py,
attention_test.py). Needs /usr/bin/python3 (pyatspi)."""
import os
import shutil
import subprocess
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from history_program_test import find_node, wait_for  # noqa: E402


class AccessibleQuibo:
    """`program` with `arguments` and a config and data folder of its own,
    `env` added to the environment and the names in `unset` taken out;
    the constructor waits until the input box, the button and the
    transcript are on the accessibility bus."""

    def __init__(self, program, arguments, env, unset=()):
        self.home = tempfile.mkdtemp(prefix="quibo-desktop-")
        self.errors = tempfile.TemporaryFile()
        environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           XDG_CONFIG_HOME=self.home, XDG_DATA_HOME=self.home, **env)
        for name in unset:
            environment.pop(name, None)
        self.process = subprocess.Popen([program, *arguments], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=self.errors)
        app = wait_for(self._app, f"quibo {self.process.pid} on the accessibility bus")
        self.input = wait_for(lambda: find_node(app, "text", "输入消息"), "the input box")
        self.send = wait_for(lambda: find_node(app, "push button", "send"), "the send button")
        self.shown = wait_for(lambda: find_node(app, "text", "聊天记录"), "the transcript")

    def _app(self):
        if self.process.poll() is not None:
            raise AssertionError(f"quibo ended:\n{self.all_stderr()}")
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == self.process.pid:
                    return app
            except Exception:  # gone from the bus meanwhile
                continue
        return None

    def type_text(self, message):
        """Puts `message` in the input box, as if typed."""
        self.input.queryEditableText().setTextContents(message)
        wait_for(lambda: self.input_text() == message, f"{message!r} in the input box")

    def input_text(self):
        text = self.input.queryText()
        return text.getText(0, text.characterCount)

    def transcript(self):
        text = self.shown.queryText()
        return text.getText(0, text.characterCount)

    def all_stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", "replace")

    def stderr(self):
        """quibo's own lines on stderr (Qt's warnings left out)."""
        lines = self.all_stderr().splitlines(keepends=True)
        return "".join(line for line in lines if line.startswith("quibo:"))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.errors.close()
        shutil.rmtree(self.home, True)
