// The empty-input message box: shown modal for the whole application, one at
// a time, and wide enough for its whole caption.
#pragma once

class QMessageBox;
class QString;

namespace quibo {

// A box with `text`, `caption` and one OK button, no icon, modal for the
// whole application; returns when it is dismissed. While one is open the
// call does nothing and returns at once. UI thread only.
void ShowModalMessageBox(const QString& text, const QString& caption);

// The box ShowModalMessageBox has open, or null. UI thread only.
[[nodiscard]] QMessageBox* OpenMessageBox();

// Closes the open box as its OK button would; false when none is open.
bool CloseOpenMessageBox();

// The narrowest the message box may be so that a window manager's title bar
// shows all of `caption` beside its icon and close box: the caption's width
// in the title font and room for those.
[[nodiscard]] int MessageBoxMinimumWidth(const QString& caption);

}  // namespace quibo
