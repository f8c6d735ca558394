// quibo-robot on demand: when the chat service quibo will use is on this
// machine and nothing accepts connections there, quibo starts the robot
// itself before the window appears. The robot serves every quibo that uses
// it: the one that started it, and each that finds it running and attaches.
// It watches their processes and ends itself a few seconds after the last
// has ended, however that one ended. A robot started by hand is never ended
// by quibo. Before each message to a local service the user did not name,
// quibo makes sure that the program listening there is the user's own.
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

// Starts `program --listen listen --watch-quibo <this process>` in a session
// of its own, waits up to `patience` for its readiness line, and from then on
// copies its output lines to ours. A robot that ends before it is ready is
// reaped and reported in `problem`.
[[nodiscard]] RobotStart StartRobot(const std::string& program, const std::string& listen,
                                    std::chrono::milliseconds patience);

enum class AttachOutcome {
  kAttached,     // the robot serves `quibo` too, until it ends
  kNotWatching,  // a robot started by hand (or of another make): it serves until stopped
  kFailed,       // no answer
};
// Asks the robot at host:port to serve the quibo of process `quibo` as well.
[[nodiscard]] AttachOutcome AttachToRobot(const std::string& host, int port, pid_t quibo);

// What start-up does for `service`: when it is plain http on this machine,
// remembers it for the calls below; when nothing accepts there and `wanted`,
// starts the robot; when a robot of the user's own runs there, attaches to
// it. Says on stderr (one line) what it started, why there is no robot, or
// that another user's program listens there (unless the user `given` the
// service by name).
void StartRobotIfNeeded(const ServiceAddress& service, bool wanted, bool given);

// Before a message goes to the service: false when it is on this machine, the
// user did not name it, and another user's program listens there.
[[nodiscard]] bool MaySendToService();

// After a request got no response: when the service is the local robot quibo
// may start and nothing accepts there any more, starts it again. True when a
// robot listens there now, so the message may go once more.
[[nodiscard]] bool BringBackRobot();

// At the end of quibo: the robots it started are let go on (SIGCONT), so that
// one someone stopped still sees its last quibo gone and ends; one that never
// said it was listening serves nobody and is stopped.
void LetStartedRobotsGo();

}  // namespace quibo
