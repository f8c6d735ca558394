// The robot's memory under a client that never sends its session cookie
// back, so that every request starts a new conversation: the robot's
// resident set once the conversation store is full (10,000 requests) and
// after 100,000 requests, against the stated bound and against itself at
// 10,000; once answering by its rules, once through an engine (a stand-in
// on loopback that answers at once), which keeps each conversation's
// history and a connection handle per worker. Requests come from
// quibo-robot-load, a fresh connection each.
//
//   robot_memory_bench [--json=PATH] [--smoke]
//
// Exit 0: every budget met (or, with --smoke, everything ran); 1: a budget
// missed; 2: could not measure.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "bench/robot_servers.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

constexpr long kFullStore = 10000;  // requests that fill the robot's conversation store
constexpr long kRequests = 100000;
constexpr int kClients = 4;
// The stated bound: a full store of small conversations costs 5 to 7 MiB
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

// A language-model engine stand-in on loopback that answers every chat
// request at once with the same short reply.
class InstantEngine {
 public:
  InstantEngine() {
    server_.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"choices":[{"index":0,"message":{"role":"assistant","content":)"
                      R"("好的，我明白了。这是一个不长不短的回答，和平常聊天时差不多。"},)"
                      R"("finish_reason":"stop"}]})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~InstantEngine() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  InstantEngine(const InstantEngine&) = delete;
  InstantEngine& operator=(const InstantEngine&) = delete;

  [[nodiscard]] int Port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

struct Resident {
  double atStart = 0;  // MiB
  double atFull = 0;   // after `full` requests
  double atEnd = 0;    // after `all` requests
};

// The resident set of a robot with `robotOptions`, its log in `log`, as
// `full` and then `all` requests without the cookie have been answered;
// nothing (said why) when it could not measure.
std::optional<Resident> Measure(const std::filesystem::path& log,
                                const std::vector<std::string>& robotOptions, long full, long all) {
  std::vector<std::string> argv = {QUIBO_ROBOT_EXECUTABLE, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), robotOptions.begin(), robotOptions.end());
  test::ChildProcess robot(argv, {.outputFile = log, .stopSignal = SIGTERM});
  const auto port = WaitForRobotPort(robot, std::chrono::seconds(30));
  if (!port) {
    std::fprintf(stderr, "robot_memory_bench: quibo-robot did not start:\n%s\n",
                 Tail(robot.OutputFile(), 20).c_str());
    return std::nullopt;
  }
  const std::optional<double> atStart = ResidentMiB(robot.Pid());
  std::optional<double> atFull;
  std::optional<double> atEnd;
  if (Load(*port, full)) atFull = ResidentMiB(robot.Pid());
  if (atFull && Load(*port, all - full)) atEnd = ResidentMiB(robot.Pid());
  const std::optional<int> exit = robot.Stop(std::chrono::seconds(30));
  if (!atStart || !atFull || !atEnd || exit != 0) {
    std::fprintf(stderr, "robot_memory_bench: could not measure (robot exit %d):\n%s\n",
                 exit.value_or(-1), Tail(robot.OutputFile(), 10).c_str());
    return std::nullopt;
  }
  return Resident{*atStart, *atFull, *atEnd};
}

int MeasureBoth(int argc, char** argv, bool smoke) {
  test::TestFolder dir;
  InstantEngine engine;
  if (!dir.Made() || engine.Port() <= 0) {
    std::fprintf(stderr, "robot_memory_bench: cannot make a temporary directory or an engine\n");
    return 2;
  }
  const long full = smoke ? 200 : kFullStore;
  const long all = smoke ? 1000 : kRequests;
  const struct {
    const char* mode;
    std::vector<std::string> options;
  } modes[] = {
      {"rules", {}},
      {"engine", {"--engine", "http://127.0.0.1:" + std::to_string(engine.Port()), "--model", "m"}},
  };
  std::vector<Row> rows;
  for (const auto& mode : modes) {
    const auto resident =
        Measure(dir.Path(std::string(mode.mode) + ".log"), mode.options, full, all);
    if (!resident) return 2;
    std::printf(
        "%s: robot RSS %.1f MiB at start, %.1f MiB after %ld requests, %.1f MiB after %ld\n",
        mode.mode, resident->atStart, resident->atFull, full, resident->atEnd, all);
    const std::string name =
        "Robot RSS after 100000 requests without the cookie, " + std::string(mode.mode);
    rows.push_back({name, "MiB", resident->atEnd, kBoundMiB, "stated bound",
                    resident->atEnd / kBoundMiB, 1.0, Better::kLower});
    rows.push_back({name, "MiB", resident->atEnd, resident->atFull, "itself at 10000 (store full)",
                    resident->atEnd / resident->atFull, kGrowthBudget, Better::kLower});
  }
  if (smoke) {
    std::printf("measured %ld requests without the cookie in each mode\n", all);
    return 0;
  }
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
  return quibo::bench::MeasureBoth(argc, argv, quibo::bench::SmokeRun(argc, argv));
}
