// What looking for an engine costs the robot: its start, from the moment
// it is started to its line "listening on", with the search on and no
// engine anywhere (the default addresses, where nothing listens) against
// --engine none; and the first answer's first word with an engine the
// search found against the same engine set with --engine. Each round starts
// a robot of its own; medians of alternated rounds.
//
//   robot_discovery_bench [--json=PATH] [--smoke]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_owners.h"
#include "bench/report.h"
#include "bench/robot_servers.h"
#include "robot/engine_discovery.h"
#include "robot/testing/stand_in_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"
#include "text/percent.h"

namespace quibo::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);
// The engine's first word, found in the relayed stream by the client.
constexpr char kFirstWord[] = "Zephyrus";

struct Started {
  std::unique_ptr<test::ChildProcess> robot;
  int port = 0;
  double ms = 0;  // from the start to the line "listening on"
};

// quibo-robot with `arguments` and no robot.conf of the user's, once it
// listens; nothing (the reason printed) when it does not.
std::optional<Started> StartRobot(const std::vector<std::string>& arguments,
                                  const std::string& configHome) {
  std::vector<std::string> argv = {QUIBO_ROBOT_EXECUTABLE, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Started started;
  const Clock::time_point start = Clock::now();
  started.robot = std::make_unique<test::ChildProcess>(
      argv, test::ChildOptions{.outputFile = {},
                               .environment = {{"XDG_CONFIG_HOME", configHome}},
                               .stopSignal = SIGTERM});
  const std::optional<int> port = WaitForRobotPort(*started.robot, kPatience);
  started.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!port) {
    std::fprintf(stderr, "quibo-robot did not start:\n%s\n", started.robot->Transcript().c_str());
    return std::nullopt;
  }
  started.port = *port;
  return started;
}

// Whether anything listens at a default engine address: then "no engine
// anywhere" does not hold on this machine.
bool SomethingAtTheDefaultAddresses() {
  for (const std::string& address : robot::DefaultEngineAddresses()) {
    const size_t colon = address.rfind(':');
    if (!ListenerOwners(address.substr(0, colon), std::stoi(address.substr(colon + 1))).empty()) {
      std::printf("note: something listens at %s\n", address.c_str());
      return true;
    }
  }
  return false;
}

// Runs `measure` (given whether it is our way or the anchor's) for an
// unrecorded round of each and then `rounds` rounds alternating which goes
// first; the medians of ours and of the anchor's, or nothing when a
// measurement failed.
std::optional<std::pair<double, double>> Alternated(
    int rounds, const std::function<std::optional<double>(bool ours)>& measure) {
  std::vector<double> ours, anchor;
  for (int round = -1; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool oursNow = (round + turn) % 2 == 0;
      const std::optional<double> took = measure(oursNow);
      if (!took) return std::nullopt;
      if (round >= 0) (oursNow ? ours : anchor).push_back(*took);
    }
  }
  return std::pair{Median(ours), Median(anchor)};
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo;
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const test::TestFolder home;
  const std::string configHome = home.Path();
  const bool occupied = SomethingAtTheDefaultAddresses();

  // The start, searching (the default) against --engine none.
  const auto start = Alternated(smoke ? 1 : 21, [&](bool search) -> std::optional<double> {
    const std::optional<Started> started = StartRobot(
        search ? std::vector<std::string>{} : std::vector<std::string>{"--engine", "none"},
        configHome);
    if (!started) return std::nullopt;
    started->robot->Stop(kPatience);
    return started->ms;
  });
  if (!start) return 2;
  std::printf("start to listening: searching %.2f ms, --engine none %.2f ms\n", start->first,
              start->second);

  // The first answer's first word, found against set.
  auto engine = robot::stand_in::StartEngine(
      {.kind = robot::stand_in::EngineKind::kOllama,
       .words = {std::string(kFirstWord) + " ", "two ", "three ", "four"},
       .models = {{"bench-model"}}});
  const std::string request = HttpPost("/ajax.php", "para=" + PercentEncode("tell me a story"),
                                       "application/x-www-form-urlencoded");
  const auto answer = Alternated(smoke ? 1 : 11, [&](bool search) -> std::optional<double> {
    const std::optional<Started> started = StartRobot(
        search ? std::vector<std::string>{"--engine-addresses", engine->HostAndPort()}
               : std::vector<std::string>{"--engine", engine->Url(""), "--model", "bench-model"},
        configHome);
    if (!started) return std::nullopt;
    if (search && !started->robot->WaitForLine(
                      [](const std::string& line) {
                        return line.find("answering with the engine found at") != std::string::npos;
                      },
                      kPatience)) {
      std::fprintf(stderr, "the search found no engine:\n%s\n",
                   started->robot->Transcript().c_str());
      return std::nullopt;
    }
    const std::optional<double> took =
        TimeToMarker(started->port, request, PercentEncode(kFirstWord));
    if (!took) {
      std::fprintf(stderr, "no first word came:\n%s\n", started->robot->Transcript().c_str());
      return std::nullopt;
    }
    std::printf("%-6s first word after %6.2f ms\n", search ? "found" : "set", *took);
    started->robot->Stop(kPatience);
    return took;
  });
  if (!answer) return 2;
  if (smoke) return 0;
  const auto [startOurs, startAnchor] = *start;
  const auto [answerOurs, answerAnchor] = *answer;
  const std::vector<Row> rows = {
      {occupied ? "Robot start to listening, searching for an engine (a default address taken)"
                : "Robot start to listening, searching for an engine (none anywhere)",
       "ms", startOurs, startAnchor, "--engine none", startOurs / startAnchor, 1.1, Better::kLower},
      {"Robot's first answer, its first word, with an engine it found", "ms", answerOurs,
       answerAnchor, "the same engine set with --engine", answerOurs / answerAnchor, 1.1,
       Better::kLower},
  };
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}
