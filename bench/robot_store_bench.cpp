// The robot with its conversations in Redis: what the store costs one
// robot, and what a second robot behind nginx brings. Clients keep their
// session cookies, as chat windows do, so that every request reads and
// writes its conversation; each opens a fresh connection per request.
//
// - One robot with --store (a redis-server of the benchmark's own on a unix
//   socket) against the same robot keeping conversations in its memory, in
//   alternating runs.
// - nginx with the repo's front (robot/nginx/quibo-robot.conf) twice over:
//   before two robots sharing that Redis, and before one robot with its
//   memory, in alternating runs. On a machine of few cores the second
//   robot competes for the same cores: the row shows what the hop through
//   Redis costs, not what a second machine would bring.
//
//   robot_store_bench [--json=PATH] [--smoke]
//
// Exit 0: every budget met (or, with --smoke, everything ran); 1: a budget
// missed; 2: could not measure.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "bench/robot_servers.h"
#include "robot/testing/redis_server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

constexpr int kClients = 8;
constexpr int kRounds = 7;            // each: one run against each side
constexpr long kRequests = 20000;     // per run
constexpr long kWarmRequests = 2000;  // one run each before the rounds, not counted
constexpr double kRateBudget = 0.8;
constexpr double kP99Budget = 1.5;
constexpr long kSmokeRequests = 20;

// One side of a comparison: where the load goes, and its runs.
struct Side {
  std::string name;
  int port = 0;
  std::vector<LoadRun> runs;
};

// quibo-robot on a free port with `arguments`, its log in `dir`/`name`.log.
struct Robot {
  std::unique_ptr<test::ChildProcess> process;
  int port = 0;
};

std::optional<Robot> StartRobot(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<std::string>& arguments) {
  // The host name the nginx front sends, as robot/nginx/quibo-robot.conf says.
  std::vector<std::string> argv = {"--listen", "127.0.0.1:0", "--allow-host", "quibo-robots"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto started = StartRobotProcess(QUIBO_ROBOT_EXECUTABLE, argv, dir / (name + ".log"));
  if (!started) return std::nullopt;
  const size_t colon = started->address.rfind(':');
  return Robot{std::move(started->process), std::atoi(started->address.c_str() + colon + 1)};
}

// Warms every side, then runs the rounds, alternating which side goes first
// so that a drift in the machine's load falls on all alike; false when a
// run failed.
bool Measure(std::vector<Side>& sides, bool smoke) {
  const long requests = smoke ? kSmokeRequests : kRequests;
  for (Side& side : sides) {
    if (!smoke && !RunLoad(QUIBO_ROBOT_LOAD_EXECUTABLE, side.port, kClients, kWarmRequests, true)) {
      return false;
    }
  }
  for (int round = 0; round < (smoke ? 1 : kRounds); ++round) {
    for (size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[round % 2 == 0 ? i : sides.size() - 1 - i];
      const auto run = RunLoad(QUIBO_ROBOT_LOAD_EXECUTABLE, side.port, kClients, requests, true);
      if (!run) return false;
      side.runs.push_back(*run);
      std::printf("round %d  %-36s %8.0f requests/s  p50 %6.3f ms  p99 %6.3f ms\n", round + 1,
                  side.name.c_str(), run->rate, run->p50, run->p99);
    }
  }
  return true;
}

// nginx with two fronts from the repo's file: one before `two` robots, one
// before `one`; the ports of the two fronts through `sides`. Nothing (the
// reason printed) when it did not start.
std::unique_ptr<test::ChildProcess> StartFronts(const std::filesystem::path& dir,
                                                const std::vector<int>& two,
                                                const std::vector<int>& one,
                                                std::vector<Side>& sides) {
  const std::string nginx = FindNginx();
  const std::string front = robot::test::RobotsFrontFile();
  for (int attempt = 0; attempt < 3; ++attempt) {
    sides[0].port = test::FreeLoopbackPort();
    sides[1].port = test::FreeLoopbackPort();
    const std::string sites = robot::test::RobotsFront(front, sides[0].port, two, "two_robots") +
                              "\n" +
                              robot::test::RobotsFront(front, sides[1].port, one, "one_robot");
    auto process = StartNginx(nginx, dir, robot::test::NginxMainConfig(dir, sites), sides[0].port);
    if (process && WaitUntilAccepting(*process, sides[1].port, std::chrono::seconds(30))) {
      return process;
    }
    std::fprintf(stderr, "robot_store_bench: nginx did not start:\n%s%s",
                 Tail(dir / "nginx.out", 10).c_str(), Tail(dir / "error.log", 10).c_str());
  }
  return nullptr;
}

// The rows of one comparison: ours (sides[0]) against the anchor (sides[1]).
std::vector<Row> StoreRows(const std::vector<Side>& sides) {
  const double oursRate = MedianOf(sides[0].runs, &LoadRun::rate),
               anchorRate = MedianOf(sides[1].runs, &LoadRun::rate);
  const double oursP99 = MedianOf(sides[0].runs, &LoadRun::p99),
               anchorP99 = MedianOf(sides[1].runs, &LoadRun::p99);
  const std::string load = std::to_string(kClients) + " clients with cookies";
  return {
      {"Robot requests, Redis store, " + load, "req/s", oursRate, anchorRate,
       "the robot, memory store", oursRate / anchorRate, kRateBudget, Better::kHigher},
      {"Robot p99 latency, Redis store, " + load, "ms", oursP99, anchorP99,
       "the robot, memory store", oursP99 / anchorP99, kP99Budget, Better::kLower},
  };
}

Row FrontRow(const std::vector<Side>& sides) {
  const double ours = MedianOf(sides[0].runs, &LoadRun::rate),
               anchor = MedianOf(sides[1].runs, &LoadRun::rate);
  const unsigned cores = std::thread::hardware_concurrency();
  Row row{"Two robots and Redis behind nginx, " + std::to_string(kClients) +
              " clients with cookies, " + std::to_string(cores) + " cores",
          "req/s",
          ours,
          anchor,
          "one robot (memory) behind the same nginx",
          ours / anchor,
          0,
          Better::kHigher};
  row.informational = true;
  return row;
}

// The rows, or nothing when something could not be measured.
std::optional<std::vector<Row>> MeasureAll(const std::filesystem::path& dir, bool smoke) {
  robot::test::RedisServer redis;
  if (!redis.Running()) {
    std::fprintf(stderr, "robot_store_bench: redis-server did not start:\n%s\n",
                 redis.Output().c_str());
    return std::nullopt;
  }
  const std::vector<std::string> store = {"--store", redis.StoreAddress()};
  auto withRedis = StartRobot(dir, "robot-redis", store);
  auto withMemory = StartRobot(dir, "robot-memory", {});
  if (!withRedis || !withMemory) return std::nullopt;
  std::vector<Side> robots = {{"quibo-robot, Redis store", withRedis->port, {}},
                              {"quibo-robot, memory store", withMemory->port, {}}};
  if (!Measure(robots, smoke)) return std::nullopt;
  std::vector<Row> rows = StoreRows(robots);

  if (FindNginx().empty()) {
    if (!smoke) {
      std::fprintf(stderr, "robot_store_bench: nginx not found; tools/install-deps installs it\n");
      return std::nullopt;
    }
    std::printf("robot_store_bench: nginx not found, the fronts are skipped in this smoke run\n");
    return rows;
  }
  auto second = StartRobot(dir, "robot-redis-2", store);
  if (!second) return std::nullopt;
  std::vector<Side> fronts = {{"nginx, two robots and Redis", 0, {}},
                              {"nginx, one robot (memory)", 0, {}}};
  auto nginx = StartFronts(dir, {withRedis->port, second->port}, {withMemory->port}, fronts);
  if (!nginx || !Measure(fronts, smoke)) return std::nullopt;
  nginx->Stop(std::chrono::seconds(30));
  rows.push_back(FrontRow(fronts));
  if (!smoke) {
    std::printf("medians of %d alternated runs of %ld requests each, %d clients keeping cookies\n",
                kRounds, kRequests, kClients);
  }
  return rows;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  const bool smoke = quibo::bench::SmokeRun(argc, argv);
  quibo::test::TestFolder dir;
  if (!dir.Made()) {
    std::fprintf(stderr, "robot_store_bench: cannot make a temporary directory\n");
    return 2;
  }
  const auto rows = quibo::bench::MeasureAll(dir.Path(), smoke);
  if (!rows) return 2;
  if (smoke) {
    std::printf("measured one round of %ld requests on each side\n", quibo::bench::kSmokeRequests);
    return 0;
  }
  return quibo::bench::Publish(*rows, quibo::bench::JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}
