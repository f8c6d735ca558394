/*
 * Cuts a small data file into numbered, trimmed statement lines, splits a KEY=VALUE statement at
 * its first '=', and formats a line's problem message. The three helpers share no state.
 */
#include "text/statement_lines.h"

#include "text/ascii.h"

namespace quibo {

int ForEachStatementLine(std::string_view content,
                         const std::function<void(int lineNumber, std::string_view line)>& take) {
  int lineNumber = 0;
  // The loop ends once start passes the last byte, so a trailing newline adds no empty line: "a\n"
  // counts as 1 line.
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = TrimLineBlanks(content.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    // The '#' check runs after trimming, so an indented "  # note" is skipped too.
    if (!line.empty() && line.front() != '#') take(lineNumber, line);
  }
  return lineNumber;
}

std::optional<KeyValue> SplitKeyValue(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
  return KeyValue{TrimLineBlanks(line.substr(0, equals)), TrimLineBlanks(line.substr(equals + 1))};
}

std::string LineProblem(int lineNumber, std::string_view what) {
  return std::string("line ").append(std::to_string(lineNumber)).append(": ").append(what);
}

}  // namespace quibo
