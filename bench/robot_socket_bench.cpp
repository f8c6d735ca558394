// The robot on its unix socket, as quibo starts it, against the same robot
// on loopback TCP: requests per second from clients that open a fresh
// connection for every request, as the chat window does. Both robots get
// the same load program (quibo-robot-load), which writes and reads each
// request with the same code on either socket, in alternating runs within
// one process run, so that both see the same machine.
//
//   robot_socket_bench [--json=PATH] [--smoke]
//
// Exit 0: the budget met (or, with --smoke, everything ran); 1: missed; 2:
// could not measure.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/report.h"
#include "bench/robot_servers.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

constexpr int kClients = 8;  // as robot_bench: enough to keep both cores busy
constexpr int kRounds = 7;   // each: one run against each robot
constexpr long kRequests = 20000;
constexpr long kWarmRequests = 2000;
constexpr long kSmokeRequests = 20;
// The socket must cost nothing beside TCP: no handshake, no port, no
// TIME_WAIT make it cheaper if anything.
constexpr double kRateBudget = 1.0;

struct Robot {
  std::string name;
  std::unique_ptr<test::ChildProcess> process;
  std::string target;  // as the load program's --target takes it
  std::vector<LoadRun> runs;
};

// quibo-robot listening at `listen`, its request log in `dir`/`file`.log.
std::optional<Robot> StartRobot(const std::filesystem::path& dir, const std::string& name,
                                const std::string& file, const std::string& listen) {
  auto started =
      StartRobotProcess(QUIBO_ROBOT_EXECUTABLE, {"--listen", listen}, dir / (file + ".log"));
  if (!started) return std::nullopt;
  return Robot{name, std::move(started->process), std::move(started->address), {}};
}

// The warm-up and the rounds, alternating which robot goes first so that a
// drift in the machine's load falls on both alike; false when a run failed.
bool Measure(std::vector<Robot>& robots, bool smoke) {
  if (!smoke) {
    for (Robot& robot : robots) {
      if (!RunLoadAt(QUIBO_ROBOT_LOAD_EXECUTABLE, robot.target, kClients, kWarmRequests)) {
        return false;
      }
    }
  }
  for (int round = 0; round < (smoke ? 1 : kRounds); ++round) {
    for (std::size_t i = 0; i < robots.size(); ++i) {
      Robot& robot = robots[round % 2 == 0 ? i : robots.size() - 1 - i];
      const auto run = RunLoadAt(QUIBO_ROBOT_LOAD_EXECUTABLE, robot.target, kClients,
                                 smoke ? kSmokeRequests : kRequests);
      if (!run) return false;
      robot.runs.push_back(*run);
      std::printf("round %d  %-14s %8.0f requests/s  p50 %6.3f ms  p99 %6.3f ms\n", round + 1,
                  robot.name.c_str(), run->rate, run->p50, run->p99);
    }
  }
  return true;
}

int Run(int argc, char** argv) {
  const bool smoke = SmokeRun(argc, argv);
  test::TestFolder dir;
  if (!dir.Made()) {
    std::fprintf(stderr, "robot_socket_bench: cannot make a temporary directory\n");
    return 2;
  }
  std::vector<Robot> robots;
  struct Listening {
    const char* name;
    const char* file;
    std::string listen;
  };
  for (const Listening& l :
       {Listening{"unix socket", "robot-unix", "unix:" + dir.Path("robot.sock")},
        Listening{"loopback TCP", "robot-tcp", "127.0.0.1:0"}}) {
    std::optional<Robot> robot = StartRobot(dir.Path(), l.name, l.file, l.listen);
    if (!robot) return 2;
    robots.push_back(std::move(*robot));
  }
  if (!Measure(robots, smoke)) return 2;
  for (Robot& robot : robots) {
    if (robot.process->Stop(std::chrono::seconds(30)) != 0) {
      std::fprintf(stderr, "robot_socket_bench: the robot on %s did not stop cleanly\n",
                   robot.name.c_str());
      return 2;
    }
  }
  if (smoke) {
    std::printf("measured one round of %ld requests over each socket\n", kSmokeRequests);
    return 0;
  }
  const double unixRate = MedianOf(robots[0].runs, &LoadRun::rate);
  const double tcpRate = MedianOf(robots[1].runs, &LoadRun::rate);
  std::printf("medians of %d alternated runs of %ld requests each\n", kRounds, kRequests);
  const std::vector<Row> rows = {
      {"Robot requests over its unix socket, " + std::to_string(kClients) +
           " clients, fresh connections",
       "req/s", unixRate, tcpRate, "the robot on loopback TCP", unixRate / tcpRate, kRateBudget,
       Better::kHigher},
  };
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  return quibo::bench::Run(argc, argv);
}
