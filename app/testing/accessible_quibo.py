"""quibo as a process whose window is driven and read over AT-SPI (its
accessible tree), for the tests that run the real program on a private
session bus (history_program_test.py, portal_test.py, attention_test.py,
streaming_e2e_test.py, stop_e2e_test.py). Needs /usr/bin/python3 (pyatspi)."""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import tempfile
import time

import pyatspi

PATIENCE = 60  # seconds; generous, for a loaded machine under sanitizers


def wait_for(condition, what, seconds=PATIENCE):
    """`condition()` once it is true. `what` is a text, or a function giving
    one at the end (for the state seen when time ran out)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")


def robot_entries(transcript):
    """The robot's entries of a transcript, each without its label and the
    line break that closes it."""
    label = "\nQuibo："
    entries = []
    at = transcript.find(label)
    while at != -1:
        start = at + len(label)
        end = transcript.find("\n\n", start)
        entries.append(transcript[start:end if end != -1 else len(transcript)].rstrip("\n"))
        at = transcript.find(label, start)
    return entries


def find_node(node, role, name):
    """The first node below `node` (itself included) with `role` and `name`."""
    if node is None:
        return None
    if node.getRoleName() == role and node.name == name:
        return node
    for child in node:
        found = find_node(child, role, name)
        if found is not None:
            return found
    return None


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(window_id):
    """Sends `window_id` the close request a window manager's close box sends."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = window_id
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


class SelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong),
                ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class SelectionXEvent(ctypes.Union):
    _fields_ = [("selection", SelectionEvent), ("pad", ctypes.c_long * 24)]


def xlib():
    """libX11 through ctypes, typed for what these tests ask of it: the
    display, and a plain window on its root (XCreateSimpleWindow)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + \
        [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def clipboard_text(seconds=10):
    """The CLIPBOARD's text, asked of its owner as UTF-8 as a pasting
    program asks; None when nobody owns it or the owner does not answer."""
    x11 = xlib()
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(SelectionXEvent)]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    try:
        window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display),
                                         0, 0, 1, 1, 0, 0, 0)
        into = x11.XInternAtom(display, b"QUIBO_TEST_CLIPBOARD", 0)
        x11.XConvertSelection(display, x11.XInternAtom(display, b"CLIPBOARD", 0),
                              x11.XInternAtom(display, b"UTF8_STRING", 0), into, window, 0)
        deadline = time.time() + seconds
        event = SelectionXEvent()
        while True:
            if time.time() > deadline:
                return None
            if not x11.XPending(display):
                time.sleep(0.01)
                continue
            x11.XNextEvent(display, ctypes.byref(event))
            if event.selection.type == 31:  # SelectionNotify
                break
        if event.selection.property == 0:  # refused, or nobody owns it
            return None
        kind, size, count, left = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        x11.XGetWindowProperty(display, window, into, 0, 1 << 24, 1, 0, ctypes.byref(kind),
                               ctypes.byref(size), ctypes.byref(count), ctypes.byref(left),
                               ctypes.byref(data))
        if not data:
            return None
        text = ctypes.string_at(data, count.value).decode("utf-8")
        x11.XFree(data)
        return text
    finally:
        x11.XCloseDisplay(display)


class AccessibleQuibo:
    """`program` with `arguments`, `env` added to the environment and the
    names in `unset` taken out; its config and data in a folder of its own
    unless `env` names them. attach() waits until the input box, the button
    and the transcript are on the accessibility bus."""

    def __init__(self, program, arguments, env, unset=()):
        self.home = tempfile.mkdtemp(prefix="quibo-desktop-")
        self.errors = tempfile.TemporaryFile()
        environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           XDG_CONFIG_HOME=self.home, XDG_DATA_HOME=self.home)
        environment.update(env)
        for name in unset:
            environment.pop(name, None)
        self.process = subprocess.Popen([program, *arguments], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=self.errors)

    def attach(self):
        app = wait_for(self._app, f"quibo {self.process.pid} on the accessibility bus")
        self.input = wait_for(lambda: find_node(app, "text", "输入消息"), "the input box")
        self.send = wait_for(lambda: find_node(app, "push button", "send"), "the send button")
        self.shown = wait_for(lambda: find_node(app, "text", "聊天记录"), "the transcript")

    def _app(self):
        if self.process.poll() is not None:
            raise AssertionError(f"quibo ended early:\n{self.all_stderr()}")
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == self.process.pid:
                    return app
            except Exception:  # an application that left the bus meanwhile
                continue
        return None

    def type_text(self, message):
        """Puts `message` in the input box, as if typed."""
        self.input.queryEditableText().setTextContents(message)
        wait_for(lambda: self.input_text() == message, f"{message!r} in the input box")

    def say(self, message):
        """Puts `message` into the input box and presses send, then waits
        until the send has taken it (the box is empty again): the button
        clicks a moment after it is pressed, and text put in before then
        would replace the message."""
        self.type_text(message)
        self.send.queryAction().doAction(0)
        wait_for(lambda: self.input_text() == "", f"the send of {message!r}")

    def input_text(self):
        text = self.input.queryText()
        return text.getText(0, text.characterCount)

    def transcript(self):
        text = self.shown.queryText()
        return text.getText(0, text.characterCount)

    def _x_window(self):
        return wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
            capture_output=True, text=True).stdout.split(), "the window's X id")[0]

    def copy_transcript(self):
        """Clicks into the middle of the transcript, selects it all with
        Ctrl+A and copies it with Ctrl+C, as a user does (on X11); returns
        the clipboard's text, its line breaks as newlines (None when nothing
        was copied)."""
        window = self._x_window()
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        # The middle of the transcript, where the busy picture lies while an
        # exchange runs.
        subprocess.run(["xdotool", "mousemove", "--sync", "--window", window, "280", "180",
                        "click", "1"], check=True, timeout=30)
        wait_for(lambda: self.shown.getState().contains(pyatspi.STATE_FOCUSED),
                 "the focus in the transcript after a click into it", seconds=10)
        subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+c"], check=True, timeout=30)
        return clipboard_text()

    def close_with_esc(self):
        """Focuses the window (on X11) and presses Esc; returns the exit code."""
        window = self._x_window()
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=30)
        return self.process.wait(timeout=PATIENCE)

    def close_with_close_box(self):
        """Asks the window (on X11) to close as its close box does; returns the exit code."""
        request_close(int(self._x_window()))
        return self.process.wait(timeout=PATIENCE)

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
