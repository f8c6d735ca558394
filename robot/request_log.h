// The robot's request log: one line on stderr per answered request, safe to
// read on a terminal whatever the client sent.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quibo::robot {

// "2024-01-02T03:04:05Z 127.0.0.1:54321 POST /ajax.php 200 0.3ms\n": the UTC
// second, the client, its method and path (cut to 16 and 200 bytes, control
// bytes escaped), the status and the time taken; then `note`, when given,
// after a blank (cut to 300 bytes, escaped): why a request was refused.
[[nodiscard]] std::string RequestLogLine(std::string_view remote, std::string_view method,
                                         std::string_view path, int status, double milliseconds,
                                         std::string_view note = {});

// Log lines gathered by one thread and written a few at a time rather than
// with a system call each: once the first has waited `delay`, once a pipe's
// worth is waiting, and when flushed or destroyed. Each write holds whole
// lines and at most PIPE_BUF bytes, so that on a pipe no other writer's line
// (another thread's, the store's) falls inside it. One thread's own.
class RequestLogBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDelay{50};

  explicit RequestLogBuffer(int fd = STDERR_FILENO, std::chrono::milliseconds delay = kDelay)
      : fd_(fd), delay_(delay) {}
  ~RequestLogBuffer() { Flush(); }
  RequestLogBuffer(const RequestLogBuffer&) = delete;
  RequestLogBuffer& operator=(const RequestLogBuffer&) = delete;

  // `line` ends with its newline.
  void Add(std::string_view line, Clock::time_point now);
  // How long until the lines waiting are due to be written; none when none wait.
  [[nodiscard]] std::optional<std::chrono::milliseconds> DueIn(Clock::time_point now) const;
  void FlushIfDue(Clock::time_point now);
  void Flush();

 private:
  const int fd_;
  const std::chrono::milliseconds delay_;
  std::string waiting_;
  Clock::time_point since_;  // when the first line waiting came
};

}  // namespace quibo::robot
