// A send asked for by the button, put behind what the input method still
// has to do in the input box: the keys typed before the click, and an open
// composition, which is committed as the input method commits it at Enter
// (the letters typed, not the text it shows while composing). Neither
// fcitx5-qt before 5.0.17 nor ibus's Qt plug-in commits that form through
// QInputMethod::commit(), and a focus change commits the shown form; Enter
// itself is the one request every input method answers with its own commit.
#pragma once

#include <cstdint>
#include <functional>

class QKeyEvent;
class QPlainTextEdit;

namespace quibo {

// UI thread. When `box` has the keyboard focus in a window with the X
// input focus (and a key or button event has reached the program), an
// Enter is handed to the input method through the X server, behind every
// key already pressed; `send` runs once that Enter has been answered: right
// after the input method's commit when it takes the key, or when the key
// comes back untouched (see TakeEnterGivenToInputMethod). Where no Enter
// can be handed over (no X11, the box without the focus) `send` runs at
// once. An input method that answers nothing for a second is passed by.
// Sends asked for while one waits run after it, in order.
void SendAfterInputMethod(QPlainTextEdit& box, std::function<void()> send);

// For the filters that turn Enter into a send: true when `key` is the
// Enter SendAfterInputMethod handed to the input method, come back because
// the input method did not want it (the waiting send then runs) or let
// through after its commit; the key must go no further.
[[nodiscard]] bool TakeEnterGivenToInputMethod(const QKeyEvent& key);

// Whether `box` shows an open composition of an input method.
[[nodiscard]] bool HasOpenComposition(const QPlainTextEdit& box);

// UI thread, once a window exists: starts keeping the X time of the last key
// or button event, which the Enter handed over carries (none is handed
// over before the first).
void WatchInputTimes();

}  // namespace quibo
