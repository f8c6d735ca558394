// A reply that arrives while quibo's window is not the active one asks for
// attention: the user sent it from elsewhere with the desktop-wide key.
#pragma once

#include "text/types.h"

namespace quibo {

struct AttentionChoice {
  bool alert = true;    // the window asks for attention (urgency on X11, activation on Wayland)
  bool notify = false;  // and a desktop notification shows the reply
};

// Before the window is created; by default an alert and no notification.
void UseAttention(AttentionChoice choice);

// From an exchange's thread once the robot's answer (GBK; empty when the
// request failed) has joined the transcript; never waits for the UI thread.
// Nothing happens while the window is active. A failed request alerts but
// shows no notification: there is no reply to show.
void OnReplyArrived(const Text& answer);

}  // namespace quibo
