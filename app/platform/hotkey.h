// The system-wide hotkey on X11: a passive grab on the root window whose
// presses are routed to the notification target of RegisterHotkeyNotify.
#pragma once

#include <cstdint>

namespace quibo {

// Delivers a press of the hotkey `id` at the X time `pressTime` (0:
// unknown): while the empty-input message box is open the press closes it,
// as its OK button would, and starts nothing; otherwise the notification
// target raises its notification event (id, 0) from the event loop, at the
// latest before a key pressed after it reaches any widget. UI thread only.
void DeliverHotkey(int id, std::uint32_t pressTime = 0);

}  // namespace quibo
