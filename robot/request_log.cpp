/*
 * Formats one line per answered request and gathers each thread's lines before writing them to a
 * file descriptor. RequestLogLine builds the line: timestamp, client, method and path cut and
 * escaped, status, milliseconds to one decimal, and an optional note. RequestLogBuffer holds the
 * lines. Add writes out early when a line would take the batch past PIPE_BUF. DueIn tells the
 * caller how long it may wait, and FlushIfDue writes once the oldest line has waited the delay.
 * Flush cuts the batch into writes of whole lines, each at most PIPE_BUF bytes.
 */
#include "robot/request_log.h"

#include <charconv>
#include <climits>
#include <ctime>

#include "base/whole_write.h"

#include "text/control_escapes.h"

namespace quibo::robot {
namespace {

// The second's "YYYY-MM-DDTHH:MM:SSZ", formatted once a second per thread.
std::string_view UtcTimestamp() {
  // Both are per thread, so no lock is needed, and strftime runs at most once a second in each
  // thread.
  thread_local std::time_t second = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    second = now;
  }
  // The view points into this thread's buffer and stays correct only until a later second is
  // formatted; RequestLogLine appends it at once.
  return text;
}

}  // namespace

std::string RequestLogLine(std::string_view remote, std::string_view method, std::string_view path,
                           int status, double milliseconds, std::string_view note) {
  std::string line;
  line.reserve(128);
  line += UtcTimestamp();
  line += ' ';
  // The client address is appended as given, without cutting or escaping.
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

void RequestLogBuffer::Add(std::string_view line, Clock::time_point now) {
  // Writing first keeps every batch within PIPE_BUF; the new line then opens a fresh batch and its
  // own wait.
  if (!waiting_.empty() && waiting_.size() + line.size() > PIPE_BUF) Flush();
  if (waiting_.empty()) since_ = now;
  waiting_ += line;
}

std::optional<std::chrono::milliseconds> RequestLogBuffer::DueIn(Clock::time_point now) const {
  if (waiting_.empty()) return std::nullopt;
  // Rounding up means a caller sleeping this long never wakes before the lines are due; an overdue
  // batch gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(since_ + delay_ - now);
  return std::max(left, std::chrono::milliseconds(0));
}

void RequestLogBuffer::FlushIfDue(Clock::time_point now) {
  if (!waiting_.empty() && now - since_ >= delay_) Flush();
}

void RequestLogBuffer::Flush() {
  std::string_view rest = waiting_;
  while (!rest.empty()) {
    // Whole lines up to PIPE_BUF bytes; a longer line (none is) goes alone.
    size_t end = rest.size();
    if (end > PIPE_BUF) {
      // Searching back from PIPE_BUF - 1 finds the last newline within the first PIPE_BUF bytes;
      // end + 1 keeps that newline in the piece. With no newline there, the first line goes out
      // whole by itself.
      end = rest.rfind('\n', PIPE_BUF - 1);
      end = end == std::string_view::npos ? rest.find('\n') : end;
      end = end == std::string_view::npos ? rest.size() : end + 1;
    }
    WriteWhole(fd_, rest.substr(0, end));
    rest.remove_prefix(end);
  }
  waiting_.clear();
}

}  // namespace quibo::robot
