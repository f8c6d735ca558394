// The system-wide hotkey on X11: a passive grab on the root window whose
// presses are routed to the notification target of RegisterHotkeyNotify.
#pragma once

#include <cstdint>

#include "app/send_key.h"

namespace quibo {

// Before the window is created: the key that Enter (key 13 without
// modifiers) stands for wherever it is taken from the whole desktop,
// grabbed on X11 or asked of the portal (Return by default). Window mode
// keeps Enter in the input box.
void UseSendKey(const SendKey& key);

// The key given to UseSendKey. UI thread only.
[[nodiscard]] const SendKey& CurrentSendKey();

// Before the window is created: true makes Enter a key of the input box
// alone (window mode) instead of a key taken from the whole desktop. Without
// X11 (a Wayland session without XWayland) window mode is used anyway, and
// said once on stderr.
void UseEnterInWindow(bool inWindow);

// Before the window is created, in a Wayland session: the desktop-wide
// Enter is the desktop's to give, through its global-shortcuts portal
// (app/platform/portal_shortcuts.h). RegisterHotkeyNotify then grabs
// nothing, not even through XWayland, and returns the id whose presses the
// portal delivers. Window mode wins over this.
void UseEnterFromDesktopPortal(bool fromPortal);

// The id RegisterHotkeyNotify gave Enter for the portal to deliver; 0 when
// none. UI thread only.
[[nodiscard]] int DesktopPortalHotkeyId();

// true: Enter in the input box delivers the hotkey `id`, as in window mode
// (where the desktop gives no global key); false: no longer. UI thread only.
void SendWithEnterInInputBox(int id, bool inBox);

// Delivers a press of the hotkey `id` at the X time `pressTime` (0:
// unknown): while the empty-input message box is open the press closes it,
// as its OK button would, and starts nothing; otherwise the notification
// target raises its notification event (id, 0) from the event loop, at the
// latest before a key pressed after it reaches any widget. UI thread only.
void DeliverHotkey(int id, std::uint32_t pressTime = 0);

}  // namespace quibo
