// Who an entry of the transcript is from: the window's user or the robot. The
// chat and its history name an entry's speaker the same way.
#pragma once

namespace quibo {

enum class Speaker { kUser, kRobot };

}  // namespace quibo
