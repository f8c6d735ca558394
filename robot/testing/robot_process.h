// quibo-robot as the tests meet it: the real executable as a child process
// on a free loopback port (tests/support/loopback_client.h has the raw
// sockets to speak to it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace quibo::robot::test {

// Bounds for waiting on the child; reaching one is a failure, not a timing.
inline constexpr auto kPatience = std::chrono::seconds(60);

// quibo-robot as a child process, its output read line by line.
class RobotProcess {
 public:
  explicit RobotProcess(std::vector<std::string> arguments);

  // The next output line holding `text`; empty when the output ends first.
  std::string WaitForLine(std::string_view text);

  // The port of the readiness line, or 0 when the robot never got ready.
  int WaitUntilListening();

  // Exit code after `signal` (0 sends none), or -1 when it did not exit
  // normally within `patience`.
  int Finish(int signal = 0, std::chrono::seconds patience = kPatience);

  [[nodiscard]] pid_t Pid() const { return child_.Pid(); }
  [[nodiscard]] std::string Output() const { return child_.Transcript(); }

 private:
  quibo::test::ChildProcess child_;
};

}  // namespace quibo::robot::test
