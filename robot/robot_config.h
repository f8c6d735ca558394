// The robot's settings file, $XDG_CONFIG_HOME/quibo/robot.conf: one
// "name=value" a line, "#" starts a comment. Its keys are those of the
// options table (robot_options.h) that have one; the command line overrides
// them. An engine key is never read from here: only the name of a key file
// (engine_key_file=) is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quibo::robot {

struct RobotConfig {
  std::vector<std::pair<std::string, std::string>> values;  // known keys, in file order
  std::vector<std::string> problems;                        // "line 3: ...", one per line not used

  // The last value given for `key`; empty when none.
  [[nodiscard]] std::string Value(std::string_view key) const;
};

// The settings in `content`; lines that cannot be used are named in `problems`.
[[nodiscard]] RobotConfig ParseRobotConfig(std::string_view content);

// Where the file is: under `xdgConfigHome` when it is set and absolute, else
// under `home`/.config; empty when neither is known.
// RobotConfigPath(nullptr, "/home/ann") == "/home/ann/.config/quibo/robot.conf".
[[nodiscard]] std::string RobotConfigPath(const char* xdgConfigHome, const char* home);

}  // namespace quibo::robot
