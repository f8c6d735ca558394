// The lines of the robot's own data files (its topics and its settings):
// one statement a line, blank lines and lines starting with "#" saying
// nothing, the blanks at a line's ends not counted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quibo::robot {

// Calls `take(lineNumber, line)` for each line of `content` that says
// something, numbered from 1 and trimmed (TrimLineBlanks); returns how many
// lines `content` has. "a\n\n# note\n b \n" takes (1, "a") and (4, "b"),
// and returns 4.
int ForEachStatementLine(std::string_view content,
                         const std::function<void(int lineNumber, std::string_view line)>& take);

// A problem found on a line, as the robot reports it: "line 7: expected name=value".
[[nodiscard]] std::string LineProblem(int lineNumber, std::string_view what);

}  // namespace quibo::robot
