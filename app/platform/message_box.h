// The empty-input message box while it is up.
#pragma once

class QMessageBox;
class QString;

namespace quibo {

// The box ShowMessageBox has open, or null. UI thread only.
[[nodiscard]] QMessageBox* OpenMessageBox();

// Closes the open box as its OK button would; false when none is open.
bool CloseOpenMessageBox();

// The narrowest the message box may be so that a window manager's title bar
// shows all of `caption` beside its icon and close box: the caption's width
// in the title font and room for those.
[[nodiscard]] int MessageBoxMinimumWidth(const QString& caption);

}  // namespace quibo
