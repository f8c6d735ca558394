// quibo-robot on demand: when the chat service quibo will use is the user's
// own robot (its private socket), or a socket or loopback address the user
// named, and nothing accepts connections there, quibo starts the robot
// itself before the window appears. The robot serves every quibo that uses
// it: the one that started it, and each that finds it running and attaches.
// It watches their processes and ends itself a few seconds after the last
// has ended, however that one ended. A robot started by hand is never ended
// by quibo. Before each attempt to send a message to a local service, quibo
// makes sure that the program listening there is the user's own (or, for a
// service the user named that another account runs, still that account's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace quibo {

// 127.0.0.0/8, ::1 and localhost (any case).
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// A connection to the service (its socket, else host:port over TCP),
// close-on-exec; -1 when none can be made. The caller closes it.
[[nodiscard]] int ConnectTo(const ServiceAddress& service);

// Whether something accepts a connection at the service right now.
[[nodiscard]] bool SomethingAccepts(const ServiceAddress& service);
[[nodiscard]] bool SomethingAccepts(const std::string& host, int port);

// The users whose programs listen at the service: for a socket, the owner of
// its file; empty when nothing listens.
[[nodiscard]] std::vector<uid_t> ListenerOwners(const ServiceAddress& service);

// Whether a quibo-robot of this user listens at the service.
[[nodiscard]] bool OwnRobotListens(const ServiceAddress& service);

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

// What the robot is told besides where to listen: the engine and model of
// quibo's settings, and the engine key.
struct RobotEngine {
  std::string url;                 // --engine; empty: the robot's own settings
  std::string model;               // --model; empty: the robot's own settings
  std::optional<std::string> key;  // through a pipe (--engine-key-fd), never on the command line
};

// Starts `program --listen listen --watch-quibo <this process>` (listen is
// host:port or unix:PATH), with `engine`'s options, in a session
// of its own, waits up to `patience` for its readiness line, and from then on
// copies its output lines to ours. A robot that ends before it is ready is
// reaped and reported in `problem`.
[[nodiscard]] RobotStart StartRobot(const std::string& program, const std::string& listen,
                                    std::chrono::milliseconds patience,
                                    const RobotEngine& engine = {});

enum class AttachOutcome {
  kAttached,     // the robot serves `quibo` too, until it ends
  kNotWatching,  // a robot started by hand (or of another make): it serves until stopped
  kFailed,       // no answer
};
// Asks the robot at the service to serve the quibo of process `quibo` as well.
[[nodiscard]] AttachOutcome AttachToRobot(const ServiceAddress& service, pid_t quibo);

// What start-up does for the settings' service when it is a socket or plain
// http on loopback: remembers it for the calls below; for the user's own
// robot, makes its socket's folder private (refusing one that is another
// account's); when nothing accepts there and the robot is wanted at the
// user's own socket or at an address the user named, starts the robot; when
// a quibo-robot of the user's own runs there, attaches to it (nothing else
// is ever asked to). Says on stderr (one line) what it started, why there
// is no robot, or that another user's program listens there (unless the
// user named the service). The robot it starts is given the settings'
// engine and model, and the key the Secret Service keeps for that engine; a
// robot already running is used as it is.
void StartRobotIfNeeded(const Settings& settings);

// Before each attempt to send a message: false when the service is on this
// machine and a program of another user than the one expected listens there
// (the user; for a named service that another account ran at start-up, that
// account), and when the user's own socket's folder was refused.
[[nodiscard]] bool MaySendToService();

// After a request got no response: when the service is one where quibo may
// start the robot and nothing accepts there any more, starts it again. True
// when something listens there now, so the message may go once more (once
// MaySendToService agrees).
[[nodiscard]] bool BringBackRobot();

// At the end of quibo: the robots it started are let go on (SIGCONT), so that
// one someone stopped still sees its last quibo gone and ends; one that never
// said it was listening serves nobody and is stopped.
void LetStartedRobotsGo();

}  // namespace quibo
