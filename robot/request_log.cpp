#include "robot/request_log.h"

#include <charconv>
#include <ctime>

#include "text/control_escapes.h"

namespace quibo::robot {
namespace {

// The second's "YYYY-MM-DDTHH:MM:SSZ", formatted once a second per thread.
std::string_view UtcTimestamp() {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    second = now;
  }
  return text;
}

}  // namespace

std::string RequestLogLine(std::string_view remote, std::string_view method, std::string_view path,
                           int status, double milliseconds, std::string_view note) {
  std::string line;
  line.reserve(128);
  line += UtcTimestamp();
  line += ' ';
  line += remote;
  line += ' ';
  line += EscapeForLog(method.substr(0, 16));
  line += ' ';
  line += EscapeForLog(path.substr(0, 200));
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  char number[32];
  const auto end =
      std::to_chars(number, number + sizeof number, milliseconds, std::chars_format::fixed, 1);
  line.append(number, end.ptr);
  line += "ms";
  if (!note.empty()) {
    line += ' ';
    line += EscapeForLog(note.substr(0, 300));
  }
  line += '\n';
  return line;
}

}  // namespace quibo::robot
