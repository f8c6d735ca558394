// The real quibo program's window seen from a test's own X connection, as a
// user meets it: found by its process, clicked, typed into, and its text
// read back through the clipboard.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <string>

#include "app/testing/x11_client.h"

namespace quibo::test {

// The viewable top-level window of process `pid`, waiting up to a generous
// deadline for it to appear; 0 when it does not.
[[nodiscard]] xcb_window_t WindowOfProcess(X11Client& x11, pid_t pid);

// Clicks at (x, y) of `window` through XTest.
void ClickIn(X11Client& x11, xcb_window_t window, int x, int y);

// The CLIPBOARD's text as UTF-8 ("" when nobody owns it or it does not answer).
[[nodiscard]] std::string ClipboardText();

// The text of the box at (x, y) of `window`: click, select all, copy.
[[nodiscard]] std::string BoxText(X11Client& x11, xcb_window_t window, int x, int y);

// Makes the chat window's input box hold `ascii`, typing it until the box
// is seen to hold it: on a loaded machine the first keys may come before
// the window has the focus. False when it never does.
[[nodiscard]] bool TypeIntoInputBox(X11Client& x11, xcb_window_t window, const std::string& ascii);

// Where the chat window's boxes are, in its client area.
inline constexpr int kInputBoxX = 240, kInputBoxY = 400;
inline constexpr int kTranscriptX = 280, kTranscriptY = 180;

}  // namespace quibo::test
