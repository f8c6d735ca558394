/*
 * Reads the text of robot.conf into the settings it knows plus one problem per line it cannot use,
 * and works out where that file lives. ParseRobotConfig hands each statement line to SplitKeyValue
 * and keeps a pair only when its name is a config key in the option table. A name meant for a
 * secret, and any other unknown name, becomes a problem instead. The pairs are kept in file order,
 * so Value can let the last one win.
 */
#include "robot/robot_config.h"

#include "robot/robot_options.h"
#include "text/statement_lines.h"

namespace quibo::robot {

namespace {

// A linear scan of the option table; rows whose configKey is null can only be set on the command
// line, so their names count as unknown here.
bool IsKnownKey(std::string_view name) {
  for (const RobotOptionRow& row : RobotOptionRows()) {
    if (row.configKey != nullptr && name == row.configKey) return true;
  }
  return false;
}

}  // namespace

// Every match overwrites `found`, so the last line with this key wins; a missing key and a key
// given an empty value both give "".
std::string RobotConfig::Value(std::string_view key) const {
  std::string found;
  for (const auto& [name, value] : values) {
    if (name == key) found = value;
  }
  return found;
}

RobotConfig ParseRobotConfig(std::string_view content) {
  RobotConfig out;
  ForEachStatementLine(content, [&](int lineNumber, std::string_view line) {
    auto problem = [&](std::string_view what) {
      out.problems.push_back(LineProblem(lineNumber, what));
    };
    const std::optional<KeyValue> statement = SplitKeyValue(line);
    if (!statement) {
      problem("expected name=value");
      return;
    }
    const auto [name, value] = *statement;
    if (IsKnownKey(name)) {
      out.values.emplace_back(name, value);
    } else if (name == "key" || name == "api_key" || name == "api-key") {
      problem(
          "an engine key is not read from this file; name a key file with engine_key_file=, "
          "or set QUIBO_ENGINE_KEY instead");
    } else if (name == "password" || name == "store_password" || name == "store-password") {
      problem("a store password is not read from this file; set QUIBO_STORE_PASSWORD instead");
    } else {
      problem("unknown setting '" + std::string(name) + "'");
    }
  });
  return out;
}

std::string RobotConfigPath(const char* xdgConfigHome, const char* home) {
  // A relative XDG_CONFIG_HOME, or an empty one, is passed over and the home directory is used
  // instead.
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
    return std::string(xdgConfigHome) + "/quibo/robot.conf";
  }
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/quibo/robot.conf";
  return "";
}

}  // namespace quibo::robot
