// The robot's settings file, $XDG_CONFIG_HOME/quibo/robot.conf: one
// "name=value" a line, "#" starts a comment. It knows `engine=` (the engine's
// base URL) and `model=`; the command line overrides both. An engine key is
// never read from here, only from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quibo::robot {

struct RobotConfig {
  std::string engine;
  std::string model;
  std::vector<std::string> problems;  // "line 3: ...", one per line not used
};

// The settings in `content`; lines that cannot be used are named in `problems`.
[[nodiscard]] RobotConfig ParseRobotConfig(std::string_view content);

// Where the file is: under `xdgConfigHome` when it is set and absolute, else
// under `home`/.config; empty when neither is known.
// RobotConfigPath(nullptr, "/home/ann") == "/home/ann/.config/quibo/robot.conf".
[[nodiscard]] std::string RobotConfigPath(const char* xdgConfigHome, const char* home);

}  // namespace quibo::robot
