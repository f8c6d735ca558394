// The lines of quibo's small data files (the window's settings, the robot's
// topics and settings): one statement a line, blank lines and lines starting
// with "#" saying nothing, the blanks at a line's ends not counted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quibo {

// Calls `take(lineNumber, line)` for each line of `content` that says
// something, numbered from 1 and trimmed (TrimLineBlanks); returns how many
// lines `content` has. "a\n\n# note\n b \n" takes (1, "a") and (4, "b"),
// and returns 4.
int ForEachStatementLine(std::string_view content,
                         const std::function<void(int lineNumber, std::string_view line)>& take);

// A "KEY=VALUE" statement split at its first "=", the blanks around key and
// value not counted; nothing when the line has no "=".
// SplitKeyValue(" service = h:1") == KeyValue{"service", "h:1"}.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};
[[nodiscard]] std::optional<KeyValue> SplitKeyValue(std::string_view line);

// A problem found on a line, as the robot reports it: "line 7: expected name=value".
[[nodiscard]] std::string LineProblem(int lineNumber, std::string_view what);

}  // namespace quibo
