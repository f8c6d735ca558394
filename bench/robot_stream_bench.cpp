// The robot relaying a streamed answer, against the same stream read from
// the engine directly: an engine of the benchmark's own writes 2,000 words
// at 1,000 a second (bench/paced_engine.h), and a client reads either
// straight from it or through quibo-robot until the last word arrives. The
// time from the request to the last word, medians of 11 alternated rounds.
//
//   robot_stream_bench [--json=PATH] [--smoke]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/paced_engine.h"
#include "bench/report.h"
#include "bench/robot_servers.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_folder.h"
#include "text/percent.h"

namespace quibo::bench {
namespace {

// The word the engine ends its answer with; the client reads until it comes.
constexpr char kLastWord[] = "over-and-out";

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo;
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const int rounds = smoke ? 1 : 11;
  std::vector<std::string> words = NumberedWords(smoke ? 100 : 2000);
  words.push_back(kLastWord);
  auto times = std::make_shared<PacedTimes>();
  test::LoopbackServer engine(
      [&](const std::string&) { return PacedAnswer(words, std::chrono::milliseconds(1), times); });

  const test::TestFolder dir;
  const std::optional<RobotWithEngine> robot =
      StartRobotWithEngine(QUIBO_ROBOT_EXECUTABLE, engine.Url("/"), dir.Path());
  if (!robot) return 2;
  const std::string direct =
      HttpPost("/v1/chat/completions", R"({"stream":true})", "application/json");
  const std::string relayed = HttpPost("/ajax.php", "para=" + PercentEncode("tell me a long story"),
                                       "application/x-www-form-urlencoded");
  std::vector<double> directMs, relayedMs;
  // An unrecorded round of each first; then rounds alternating which goes first.
  for (int round = -1; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool throughRobot = (round + turn) % 2 == 0;
      const auto took = throughRobot ? TimeToMarker(robot->port, relayed, PercentEncode(kLastWord))
                                     : TimeToMarker(engine.Port(), direct, kLastWord);
      if (!took) {
        std::fprintf(stderr, "robot_stream_bench: the last word never came %s\n",
                     throughRobot ? "through the robot" : "from the engine");
        return 2;
      }
      std::printf("round %d  %-16s last word after %7.1f ms\n", round + 1,
                  throughRobot ? "through the robot" : "from the engine", *took);
      if (round >= 0) (throughRobot ? relayedMs : directMs).push_back(*took);
    }
  }
  if (smoke) return 0;
  const double ours = Median(relayedMs), anchor = Median(directMs);
  const std::vector<Row> rows = {
      {"Robot relaying a streamed answer, its last word (2,000 words at 1,000 a second)", "ms",
       ours, anchor, "the engine read directly", ours / anchor, 1.05, Better::kLower}};
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}
