// Who an entry of the transcript is from: the window's user or the robot,
// or neither: the line where the user started a new conversation. The chat
// and its history name an entry's speaker the same way.
#pragma once

namespace quibo {

enum class Speaker { kUser, kRobot, kStartOver };

}  // namespace quibo
