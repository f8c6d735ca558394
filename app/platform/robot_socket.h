// Where the user's own robot listens: a unix-domain socket in a folder only
// the user may enter. No port is shared with other accounts, and neither a
// browser nor another account can reach the socket, so the robot (and the
// engine key behind it) answers its user alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quibo {

// The socket's name inside its folder.
inline constexpr char kRobotSocketName[] = "robot.sock";

// The folder of the user's robot socket: `runtimeDir`/quibo when the session
// gives a runtime folder (an absolute XDG_RUNTIME_DIR), else /tmp/quibo-UID,
// a folder of the user's own that MakePrivateFolder checks before use.
// RobotSocketFolder("/run/user/1000", 1000) == "/run/user/1000/quibo";
// RobotSocketFolder("", 1000) == "/tmp/quibo-1000".
[[nodiscard]] std::string RobotSocketFolder(std::string_view runtimeDir, uid_t uid);

// This process's robot socket: RobotSocketFolder($XDG_RUNTIME_DIR, euid) +
// "/robot.sock".
[[nodiscard]] std::string RobotSocketPath();

// Makes `path` a folder only this process's user may enter: created with
// mode 0700 when missing (its parent must exist); one of the user's own with
// group or other permission bits is set back to 0700. Refused, with the
// problem in words, when it is not a folder (a symbolic link included), is
// another account's, or cannot be made or repaired. Empty when it is fine.
[[nodiscard]] std::string MakePrivateFolder(const std::string& path);

}  // namespace quibo
