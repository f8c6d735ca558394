// The robot beside nginx on loopback: requests per second from clients that
// open a fresh connection for every request, as the chat window does, and
// the 99th percentile of the requests' latencies. Both servers get the same
// load program (quibo-robot-load) in alternating runs within one process
// run, so both see the same machine; nginx answers `return 200 "ok"`. Then
// the same load runs again while a slowloris attack of 500 connections holds
// each server, and the robot's rate is set against its own quiet one. Last,
// the robot on a unix socket against nginx on one, likewise alternated.
//
//   robot_bench [--json=PATH] [--smoke] [--clients=N] [--robot=PATH]
//
// Exit 0: every budget met (or, with --smoke, everything ran); 1: a budget
// missed; 2: could not measure.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "bench/robot_servers.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

// The headline concurrency: a handful of windows talking at once, enough to
// keep both cores of the machine busy with either server.
constexpr int kClients = 8;
constexpr int kRounds = 7;            // each: one run against each server
constexpr long kRequests = 20000;     // per run
constexpr long kWarmRequests = 2000;  // one run each before the rounds, not counted
constexpr double kRateBudget = 0.95;
// p99 is shown beside nginx's with a loose bound: at this concurrency it
// moves with the machine's other work, so it only catches gross stalls
// (a connection waiting out a timeout, a lock held across a request).
constexpr double kP99Budget = 2.0;
// Under attack: slow connections must cost the robot little of its rate.
constexpr int kSlowConnections = 500;
constexpr int kAttackRounds = 3;
constexpr double kAttackedRateBudget = 0.5;
// A smoke run: one round of a few requests, quiet and under a small attack.
constexpr long kSmokeRequests = 20;
constexpr int kSmokeSlowConnections = 20;

struct Server {
  std::string name;
  std::unique_ptr<test::ChildProcess> process;  // none: another Server's process, on another socket
  int port = 0;                                 // on loopback TCP; 0 on a unix socket
  std::string target;                           // as the load program's --target takes it
  std::vector<LoadRun> runs;
  std::vector<LoadRun> attackedRuns;
};

// One run of the load program against `server`.
std::optional<LoadRun> Load(const Server& server, int clients, long requests) {
  return RunLoadAt(QUIBO_ROBOT_LOAD_EXECUTABLE, server.target, clients, requests);
}

// quibo-robot listening on `address` (a port it picks, or a unix socket),
// its request log in `dir`/`log`.
std::optional<Server> StartRobot(const std::string& program, const std::filesystem::path& dir,
                                 const std::string& address, const std::string& log) {
  Server robot{"quibo-robot", nullptr, 0, {}, {}, {}};
  robot.process = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{program, "--listen", address},
      test::ChildOptions{.outputFile = dir / log, .stopSignal = SIGTERM});
  const auto target = WaitForRobotAddress(*robot.process, std::chrono::seconds(30));
  if (!target) {
    std::fprintf(stderr, "robot_bench: quibo-robot did not start:\n%s\n",
                 Tail(robot.process->OutputFile(), 20).c_str());
    return std::nullopt;
  }
  robot.target = *target;
  if (!target->starts_with("unix:"))
    robot.port = std::atoi(target->c_str() + target->rfind(':') + 1);
  return robot;
}

// nginx with its own configuration, pid, logs and temporary files in `dir`,
// on a free loopback port and on the unix socket `socketPath`; SIGQUIT lets
// its master finish and stop the workers.
std::optional<Server> StartNginx(const std::string& nginx, const std::filesystem::path& dir,
                                 const std::string& socketPath) {
  // Another program may take the free port before nginx binds it; try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Server server{"nginx", nullptr, test::FreeLoopbackPort(), {}, {}, {}};
    server.target = "127.0.0.1:" + std::to_string(server.port);
    server.process =
        bench::StartNginx(nginx, dir, NginxConfig(dir, server.port, socketPath), server.port);
    if (server.process) return server;
    std::fprintf(stderr, "robot_bench: nginx did not start on port %d:\n%s%s", server.port,
                 Tail(dir / "nginx.out", 10).c_str(), Tail(dir / "error.log", 10).c_str());
  }
  return std::nullopt;
}

// One run of the load against each server in turn, the first chosen by
// `round`, into each server's `runs` (or `attackedRuns` while `slow`
// connections hold it); false when a run failed.
bool MeasureRound(std::vector<Server>& servers, int round, int clients, long requests, int slow) {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Server& server = servers[round % 2 == 0 ? i : servers.size() - 1 - i];
    std::optional<SlowClients> attack;
    if (slow > 0) {
      attack.emplace(server.port, slow);
      // The attack is measured once it is whole.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (attack->Open() < slow && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const auto run = Load(server, clients, requests);
    if (!run) {
      if (server.process) {
        std::fprintf(stderr, "robot_bench: %s's log ends:\n%s\n", server.name.c_str(),
                     Tail(server.process->OutputFile(), 10).c_str());
      }
      return false;
    }
    (slow > 0 ? server.attackedRuns : server.runs).push_back(*run);
    std::printf("round %d  %-12s %8.0f requests/s  p50 %6.3f ms  p99 %6.3f ms", round + 1,
                server.name.c_str(), run->rate, run->p50, run->p99);
    if (attack) {
      std::printf("  (%d slow connections, %ld closed by the server)", attack->Open(),
                  attack->ClosedByServer());
    }
    std::printf("\n");
  }
  return true;
}

// The servers on loopback TCP and on unix sockets: the robot, and nginx
// beside it when there is one (one nginx on both).
struct Servers {
  std::vector<Server> tcp;
  std::vector<Server> unix;
};

// The robot on each transport, and nginx beside it when there is one; a
// smoke run goes on without nginx. Nothing (the reason printed) when a
// server did not start.
std::optional<Servers> StartServers(const std::string& robotProgram,
                                    const std::filesystem::path& dir, bool smoke) {
  Servers servers;
  auto robot = StartRobot(robotProgram, dir, "127.0.0.1:0", "robot.log");
  auto unixRobot =
      StartRobot(robotProgram, dir, "unix:" + (dir / "robot.sock").string(), "robot-unix.log");
  if (!robot || !unixRobot) return std::nullopt;
  servers.tcp.push_back(std::move(*robot));
  servers.unix.push_back(std::move(*unixRobot));
  const std::string nginx = FindNginx();
  if (nginx.empty()) {
    if (!smoke) {
      std::fprintf(stderr, "robot_bench: nginx not found; tools/install-deps installs it\n");
      return std::nullopt;
    }
    std::printf("robot_bench: nginx not found, the anchor is skipped in this smoke run\n");
  } else if (auto server = StartNginx(nginx, dir, (dir / "nginx.sock").string())) {
    servers.tcp.push_back(std::move(*server));
    servers.unix.push_back(
        Server{"nginx", nullptr, 0, "unix:" + (dir / "nginx.sock").string(), {}, {}});
  } else {
    return std::nullopt;
  }
  return servers;
}

// The warm-up, the quiet rounds and the rounds under attack; false when a
// run failed.
bool RunAllRounds(Servers& servers, int clients, bool smoke) {
  const long requests = smoke ? kSmokeRequests : kRequests;
  if (!smoke) {
    for (const auto* side : {&servers.tcp, &servers.unix}) {
      for (const Server& server : *side) {
        if (!Load(server, clients, kWarmRequests)) return false;
      }
    }
  }
  // Alternate which server goes first, so that a drift in the machine's
  // load during a round falls on both alike.
  for (int round = 0; round < (smoke ? 1 : kRounds); ++round) {
    if (!MeasureRound(servers.tcp, round, clients, requests, 0)) return false;
  }
  const int slow = smoke ? kSmokeSlowConnections : kSlowConnections;
  std::printf("the same during a slowloris attack of %d connections:\n", slow);
  for (int round = 0; round < (smoke ? 1 : kAttackRounds); ++round) {
    if (!MeasureRound(servers.tcp, round, clients, requests, slow)) return false;
  }
  std::printf("on unix sockets:\n");
  for (int round = 0; round < (smoke ? 1 : kRounds); ++round) {
    if (!MeasureRound(servers.unix, round, clients, requests, 0)) return false;
  }
  return true;
}

// Stops every server; false when one did not stop cleanly.
bool StopServers(Servers& servers) {
  std::vector<Server*> all;
  for (auto* side : {&servers.tcp, &servers.unix}) {
    for (Server& server : *side) {
      if (server.process) all.push_back(&server);
    }
  }
  for (Server* each : all) {
    Server& server = *each;
    const std::optional<int> exit = server.process->Stop(std::chrono::seconds(30));
    if (exit != 0) {
      std::fprintf(stderr, "robot_bench: %s did not stop cleanly (exit %d)\n", server.name.c_str(),
                   exit.value_or(-1));
      return false;
    }
  }
  return true;
}

// The robot's rate and p99 against nginx's, and its rate under attack
// against its own quiet one; prints nginx's rate under the same attack.
std::vector<Row> ComparisonRows(const Server& robot, const Server& anchor, const Server& unixRobot,
                                const Server& unixAnchor, int clients) {
  const double oursRate = MedianOf(robot.runs, &LoadRun::rate),
               anchorRate = MedianOf(anchor.runs, &LoadRun::rate);
  const double oursP99 = MedianOf(robot.runs, &LoadRun::p99),
               anchorP99 = MedianOf(anchor.runs, &LoadRun::p99);
  const double attackedRate = MedianOf(robot.attackedRuns, &LoadRun::rate);
  const double unixRate = MedianOf(unixRobot.runs, &LoadRun::rate),
               unixAnchorRate = MedianOf(unixAnchor.runs, &LoadRun::rate);
  const double unixP99 = MedianOf(unixRobot.runs, &LoadRun::p99),
               unixAnchorP99 = MedianOf(unixAnchor.runs, &LoadRun::p99);
  const std::string who = "nginx return 200";
  const std::string load =
      std::to_string(clients) + (clients == 1 ? " client" : " clients") + ", fresh connections";
  std::printf(
      "medians of %d alternated runs of %ld requests each (%d under attack); nginx "
      "under the same attack: %.0f requests/s\n",
      kRounds, kRequests, kAttackRounds, MedianOf(anchor.attackedRuns, &LoadRun::rate));
  return {
      {"Robot requests, " + load, "req/s", oursRate, anchorRate, who, oursRate / anchorRate,
       kRateBudget, Better::kHigher},
      {"Robot p99 latency, " + load, "ms", oursP99, anchorP99, who, oursP99 / anchorP99, kP99Budget,
       Better::kLower},
      {"Robot requests, " + load + ", " + std::to_string(kSlowConnections) + " slow connections",
       "req/s", attackedRate, oursRate, "the robot, no attack", attackedRate / oursRate,
       kAttackedRateBudget, Better::kHigher},
      {"Robot requests, " + load + ", unix socket", "req/s", unixRate, unixAnchorRate,
       who + ", unix socket", unixRate / unixAnchorRate, kRateBudget, Better::kHigher},
      {"Robot p99 latency, " + load + ", unix socket", "ms", unixP99, unixAnchorP99,
       who + ", unix socket", unixP99 / unixAnchorP99, kP99Budget, Better::kLower},
  };
}

int Measure(int argc, char** argv, bool smoke, int clients, const std::string& robotProgram) {
  test::TestFolder dir;
  if (!dir.Made()) {
    std::fprintf(stderr, "robot_bench: cannot make a temporary directory\n");
    return 2;
  }
  std::optional<Servers> servers = StartServers(robotProgram, dir.Path(), smoke);
  if (!servers) return 2;
  if (!RunAllRounds(*servers, clients, smoke) || !StopServers(*servers)) return 2;
  if (smoke) {
    std::printf("measured one round of %ld requests against %zu server(s)\n", kSmokeRequests,
                servers->tcp.size() + servers->unix.size());
    return 0;
  }
  const std::vector<Row> rows =
      ComparisonRows(servers->tcp[0], servers->tcp[1], servers->unix[0], servers->unix[1], clients);
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  bool smoke = false;
  int clients = quibo::bench::kClients;
  std::string robot = QUIBO_ROBOT_EXECUTABLE;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg.starts_with("--clients=")) {
      clients = std::atoi(argv[i] + std::strlen("--clients="));
    } else if (arg.starts_with("--robot=")) {
      robot = std::string(arg.substr(std::strlen("--robot=")));
    } else if (!arg.starts_with("--json=")) {
      std::fprintf(stderr,
                   "usage: robot_bench [--json=PATH] [--smoke] [--clients=N] [--robot=PATH]\n");
      return 2;
    }
  }
  if (clients < 1 || clients > 1000) {
    std::fprintf(stderr, "robot_bench: --clients takes 1..1000\n");
    return 2;
  }
  return quibo::bench::Measure(argc, argv, smoke, clients, robot);
}
