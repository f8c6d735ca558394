#!/usr/bin/python3
# The window as assistive technology sees it: quibo on this test's own D-Bus
# session, its accessible tree read over AT-SPI. Each control must appear
# with the role and the name a person would use for it, the same in an
# English and in a Chinese locale: the window's texts are fixed, whatever
# language quibo speaks elsewhere.
# Run on a private session (app/testing/private_session.sh), on the X
# server of $DISPLAY:
#   private_session.sh --config-file=BUS.conf -- /usr/bin/python3 accessibility_test.py PATH/TO/quibo
import os
import subprocess
import sys
import tempfile
import time

import pyatspi

CAPTION = ("Quibo聊天机器人，可以和他聊任何内容，点击send或敲回车键（需要网络！）")
EXPECTED = [  # (role, name), as a screen reader or voice control reads them
    ("frame", CAPTION),
    ("push button", "send"),
    ("text", "输入消息"),
    ("text", "聊天记录"),
]


def find_app(name, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def tree(node, out):
    out.append((node.getRoleName(), node.name))
    for child in node:
        if child is not None:
            tree(child, out)
    return out


def check_window(quibo, language):
    """0 when quibo under LANG=`language` shows every EXPECTED control."""
    data = tempfile.mkdtemp(prefix="quibo-a11y-")
    env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES")}
    env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", XDG_DATA_HOME=data, XDG_CONFIG_HOME=data,
               QT_QPA_PLATFORM="xcb", LANG=language)
    # A service nobody answers and no robot: only the window matters here.
    window = subprocess.Popen([quibo, "--no-robot", "--no-history", "--service", "127.0.0.1:9"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        app = find_app("quibo", 60)
        if app is None:
            print(f"{language}: quibo never appeared on the accessibility bus")
            return 1
        # The window's controls appear once it is shown.
        seen = []
        deadline = time.time() + 60
        while time.time() < deadline:
            seen = tree(app, [])
            if all(item in seen for item in EXPECTED):
                break
            time.sleep(0.2)
        missing = [item for item in EXPECTED if item not in seen]
        for role, name in missing:
            print(f"{language}: missing: {role} named {name!r}")
        if missing:
            print("the tree holds:")
            for role, name in seen:
                print(f"  {role} | {name}")
            return 1
        print(f"{language}: accessible tree as expected")
        return 0
    finally:
        window.kill()
        window.wait()
        # The next window must not be mistaken for this one.
        deadline = time.time() + 30
        while time.time() < deadline and find_app("quibo", 0.2) is not None:
            time.sleep(0.2)


def main():
    quibo = sys.argv[1]
    # Asking for the desktop starts the accessibility bus and its registry
    # (D-Bus activation) before quibo looks for them.
    pyatspi.Registry.getDesktop(0).childCount
    failures = 0
    for language in ("C.UTF-8", "zh_CN.UTF-8"):
        failures += check_window(quibo, language)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
