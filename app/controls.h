// The control and platform operations through which the chat routines reach
// the window. Two implementations exist: the Qt/X11 one (app/platform/) that
// the program links, and an in-memory one (app/testing/memory_controls.h) that lets
// the exchange run without a display.
//
// Text crosses this boundary as GBK (GB18030) bytes with "\r\n" as the line
// break. GetText, TakeText, SetText, SetVisible, AppendText, the growing
// texts' operations and ChangeBusyCount may be called from any thread: a
// call from a worker is carried out on the UI thread, one call at a time,
// and returns only when it is done (GrowText alone returns at once).
#pragma once

#include <cstdint>
#include <functional>

#include "text/types.h"

namespace quibo {

// The window and its six controls, by role, in stacking order (the first on
// top), each with its widget's object name beside it.
enum class Control {
  kBusyPicture,  // 图片框1: the busy picture
  kRelayBox,     // 编辑框转接: hidden; holds the message being sent
  kHotkeyLabel,  // 标签1: hidden; receives the Enter hotkey's notification
  kTranscript,   // 编辑框显示: the read-only transcript
  kInputBox,     // 编辑框输入: the user's input
  kSendButton,   // 按钮1: the button "send"
  kWindow,       // ChatWindow: the window itself
};

// A native window handle (an X11 window id); 0 means none.
using WindowId = std::uintptr_t;

// The current text of an edit box. GetText(Control::kInputBox) == "hi".
[[nodiscard]] Text GetText(Control box);

// The text of an edit box, which is left empty, in one step: two callers
// racing for the same box never both get its text.
[[nodiscard]] Text TakeText(Control box);

// Replaces the text of an edit box.
void SetText(Control box, const Text& text);

// Shows or hides a control.
void SetVisible(Control control, bool visible);

// Inserts `text` after the box's current text and scrolls it into view; not
// undoable. AppendText(box, "\r\nhi\r\n") adds exactly those bytes to GetText(box).
// From a worker a long text goes in a few steps, the window answering between
// them; the texts of different workers never interleave.
void AppendText(Control box, const Text& text);

// A text appended to a box that goes on growing in place, at its own end,
// wherever that end now stands: entries appended after it stay after it. It
// shows what AppendText(box, all its parts joined) would have shown.
using GrowingText = std::uint64_t;  // 0: none

// Appends `text` as AppendText does and returns the growing text it opens;
// 0 when the box takes nothing (no window).
[[nodiscard]] GrowingText AppendGrowingText(Control box, const Text& text);

// Adds `more` at the end of `growing`. Returns at once: the text reaches the
// box in order, a few dozen times a second at most, so that a fast writer
// never floods the window. Parts never split a character.
void GrowText(Control box, GrowingText growing, const Text& more);

// Ends `growing` as `whole`, its complete text: what it shows stays and the
// rest of `whole` goes after it, or, when `whole` does not begin with what
// it was given, `whole` takes its place. Returns once that shows; the text
// grows no more. An unknown `growing` (the box's text was replaced since)
// appends `whole`.
void EndGrowingText(Control box, GrowingText growing, const Text& whole);

// Adds `change` (+1 when an exchange starts showing the picture, -1 when it
// ends) to the count of exchanges that show the picture; the picture is
// visible exactly while the count is above 0. Returns the new count.
int ChangeBusyCount(Control picture, int change);

// The native handle of the window or a control; 0 when it has none.
[[nodiscard]] WindowId WindowHandle(Control control);

// A message box with `text`, `caption` and one OK button, no icon, modal for
// the whole application; returns when it is dismissed. While one is open no
// second one opens.
void ShowMessageBox(const Text& text, const Text& caption);

// Runs `routine` on a new thread that nothing waits for. False when no thread
// could be created; then nothing else has happened.
[[nodiscard]] bool StartThread(std::function<void()> routine);

// Registers `key` (13: Enter) with `modifiers` (0: none) as a system-wide
// hotkey of `window`; its presses raise the notification event of `target`.
// Returns the hotkey's id (33001 for the first registration), or 0 when the
// platform refuses.
int RegisterHotkeyNotify(WindowId window, WindowId target, int modifiers, int key);

// Puts a flat skin in colour scheme 1, 2 or 3 over the current and future
// standard controls of the UI thread, replacing a skin already in place.
void EnableControlSkin(int scheme);

}  // namespace quibo
