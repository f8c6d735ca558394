// Start-up and the end of the program.
#pragma once

#include "app/platform/chat_window.h"

namespace quibo {

// Creates the application and ChatWindow (its created event runs), shows the
// window centred, calls `shown` (when given) and runs the event loop until
// the window is closed. Then, after `events.ending` (when given), the
// process ends at once with the loop's exit code (0): exchanges still
// running, parked in a request or waiting for the UI thread, end with it and
// never touch a destroyed control. When QT_QPA_PLATFORM is unset, a
// Wayland session (WAYLAND_DISPLAY set) gets Qt's wayland platform (xcb
// where it cannot start) and Enter from the desktop's portal, anything else
// the xcb platform and the X11 key grab.
[[noreturn]] void RunChatProgram(int argc, char** argv, ChatEvents events,
                                 void (*shown)() = nullptr);

}  // namespace quibo
