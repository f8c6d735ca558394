// The robot's memory under a client that never sends its session cookie
// back, so that every request starts a new conversation: the robot's
// resident set once the conversation store is full (10,000 requests) and
// after 100,000 requests, against the stated bound and against itself at
// 10,000. Requests come from quibo-robot-load, a fresh connection each.
//
//   robot_memory_bench [--json=PATH] [--smoke]
//
// Exit 0: every budget met (or, with --smoke, everything ran); 1: a budget
// missed; 2: could not measure.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/report.h"
#include "bench/robot_servers.h"
#include "tests/support/child_process.h"

namespace quibo::bench {
namespace {

constexpr long kFullStore = 10000;  // requests that fill the robot's conversation store
constexpr long kRequests = 100000;
constexpr int kClients = 4;
// The stated bound: a full store of small conversations costs about 12 MiB
// on top of a robot that starts at about 13 MiB; 64 MiB leaves room for the
// allocator's per-thread arenas and still catches a store that grows with
// every client (100,000 conversations would pass it).
constexpr double kBoundMiB = 64;
// Once the store is full, 90,000 more sessions may not grow the robot by
// more than a quarter.
constexpr double kGrowthBudget = 1.25;

// The resident set of process `pid` in MiB, from /proc; nothing when unknown.
std::optional<double> ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return std::nullopt;
}

// `requests` chat requests without a cookie to 127.0.0.1:`port`; false (said
// why) when one went unanswered.
bool Load(int port, long requests) {
  test::ChildProcess load({QUIBO_ROBOT_LOAD_EXECUTABLE, "--target",
                           "127.0.0.1:" + std::to_string(port), "--clients",
                           std::to_string(kClients), "--requests", std::to_string(requests)});
  const std::optional<int> exit = load.WaitForExit(std::chrono::minutes(10));
  if (exit != 0) {
    std::fprintf(stderr, "robot_memory_bench: the load failed (exit %d):\n%s\n", exit.value_or(-1),
                 load.Transcript().c_str());
    return false;
  }
  return true;
}

int Measure(int argc, char** argv, bool smoke) {
  ScratchDirectory dir;
  if (!dir.Made()) {
    std::fprintf(stderr, "robot_memory_bench: cannot make a temporary directory\n");
    return 2;
  }
  LoggedProcess robot({QUIBO_ROBOT_EXECUTABLE, "--listen", "127.0.0.1:0"}, dir.Path() / "robot.log",
                      SIGTERM);
  const auto port = WaitForRobotPort(robot, std::chrono::seconds(30));
  if (!port) {
    std::fprintf(stderr, "robot_memory_bench: quibo-robot did not start:\n%s\n",
                 Tail(robot.LogFile(), 20).c_str());
    return 2;
  }
  const long full = smoke ? 200 : kFullStore;
  const long all = smoke ? 1000 : kRequests;
  std::optional<double> atStart = ResidentMiB(robot.Pid());
  std::optional<double> atFull;
  std::optional<double> atEnd;
  if (Load(*port, full)) atFull = ResidentMiB(robot.Pid());
  if (atFull && Load(*port, all - full)) atEnd = ResidentMiB(robot.Pid());
  const std::optional<int> exit = robot.Stop(std::chrono::seconds(30));
  if (!atStart || !atFull || !atEnd || exit != 0) {
    std::fprintf(stderr, "robot_memory_bench: could not measure (robot exit %d):\n%s\n",
                 exit.value_or(-1), Tail(robot.LogFile(), 10).c_str());
    return 2;
  }
  std::printf("robot RSS: %.1f MiB at start, %.1f MiB after %ld requests, %.1f MiB after %ld\n",
              *atStart, *atFull, full, *atEnd, all);
  if (smoke) {
    std::printf("measured %ld requests without the cookie\n", all);
    return 0;
  }
  const std::string name = "Robot RSS after 100000 requests without the cookie";
  std::vector<Row> rows = {
      {name, "MiB", *atEnd, kBoundMiB, "stated bound", *atEnd / kBoundMiB, 1.0, Better::kLower},
      {name, "MiB", *atEnd, *atFull, "itself at 10000 (store full)", *atEnd / *atFull,
       kGrowthBudget, Better::kLower},
  };
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--smoke" && !arg.starts_with("--json=")) {
      std::fprintf(stderr, "usage: robot_memory_bench [--json=PATH] [--smoke]\n");
      return 2;
    }
  }
  return quibo::bench::Measure(argc, argv, quibo::bench::SmokeRun(argc, argv));
}
