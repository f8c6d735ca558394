// quibo-robot on demand: when the chat service quibo will use is on this
// machine and nothing accepts connections there, quibo starts the robot
// itself before the window appears, and the robot ends with quibo however
// quibo ends (the kernel sends it SIGTERM when quibo's main thread is gone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"

namespace quibo {

// 127.0.0.0/8, ::1 and localhost (any case).
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// Whether something accepts a TCP connection at host:port right now.
[[nodiscard]] bool SomethingAccepts(const std::string& host, int port);

// The robot beside `programDir` (the build tree, a hand-made folder), else
// the installed one at `programDir`/../libexec/quibo/quibo-robot; nothing when
// neither is an executable file.
[[nodiscard]] std::optional<std::string> FindRobotProgram(const std::string& programDir);

// The folder of this process's executable, symbolic links resolved.
[[nodiscard]] std::string OwnProgramDir();

struct RobotStart {
  pid_t pid = -1;       // the started robot; -1 when none could start or it ended at once
  bool ready = false;   // it said "quibo-robot: listening on …" in time
  std::string problem;  // why there is no robot, or why it is not ready
};

// Starts `program --listen listen` as a child that gets SIGTERM when this
// process ends, waits up to `patience` for its readiness line, and from then
// on copies its output lines to ours. A robot that ends before it is ready
// is reaped and reported in `problem`.
[[nodiscard]] RobotStart StartRobot(const std::string& program, const std::string& listen,
                                    std::chrono::milliseconds patience);

// What start-up does for `service`: starts the robot when `wanted`, the
// service is plain http on this machine and nothing accepts there. Reports on
// stderr (one line) what it started or why the robot is not there.
void StartRobotIfNeeded(const ServiceAddress& service, bool wanted);

// Stops the robot StartRobotIfNeeded started, if any, and waits a little for
// it to go, so its port is free when quibo has ended.
void StopStartedRobot();

}  // namespace quibo
