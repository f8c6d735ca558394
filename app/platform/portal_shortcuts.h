// The send key in a Wayland session: the desktop's global-shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts) over the session bus, through
// QtDBus. The desktop, not quibo, decides the final key, and the user
// confirms it.
#pragma once

#include <cstdint>

namespace quibo {

// The application id the portal, the desktop entry and the Wayland window share.
inline constexpr char kApplicationId[] = "org.quibo.quibo";

// On the UI thread, after the window's first paint; does nothing unless
// RegisterHotkeyNotify gave Enter to the portal (UseEnterFromDesktopPortal).
// Registers kApplicationId where the portal keeps a host registry, creates
// a session that asks for the shortcut "send" (preferred trigger: the send
// key, CurrentSendKey) and binds it only when the session does not hold it
// already; each activation of the session's "send", whenever it comes, is
// delivered as the X11 grab's presses are (DeliverHotkey). The trigger the
// desktop binds is said once on stderr, and again when the user changes it.
// Where the portal gives no key (absent, without the interface, cancelled,
// failed, silent for 5 s, no key bound, session closed, the portal or the
// desktop's backend gone from the bus), Enter sends from the input box,
// said once; a key the desktop binds later sends from anywhere again.
void StartPortalSendKey();

// The press time DeliverHotkey is given for an activation stamped
// `portalMs` (milliseconds, base undefined), judged against the last key
// event the window had: stamped `lastKeyTime`, `msSinceLastKey` ago. The
// stamp when both clocks agree within a second, else 0 (unknown).
// PortalPressTime(5040, 5000, 50, true) == 5040; (1e15, 5000, 50, true) == 0.
[[nodiscard]] std::uint32_t PortalPressTime(std::uint64_t portalMs, std::uint32_t lastKeyTime,
                                            std::int64_t msSinceLastKey, bool keySeen);

}  // namespace quibo
