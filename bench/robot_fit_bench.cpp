// The robot's work to fit a conversation to an engine's context, per
// message: the request for a message after twenty turns, made with the
// fitting (the estimate of every turn, the turns that fit, the room for the
// answer) against the same request made without it, in instructions
// (callgrind), as the engine would receive it either way.
//   robot_fit_bench [--json=PATH] [--smoke]
//   robot_fit_bench --count fit|plain N   N requests, counted by callgrind
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/callgrind.h"
#include "bench/report.h"
#include "robot/answerer.h"
#include "robot/context_fit.h"
#include "robot/engine.h"

namespace quibo::bench {
namespace {

using robot::Turn;

// Twenty turns, user and robot in turn, English and Chinese, about 400
// bytes each: half the robot's 16 KiB bound, all of it within a 32k context.
std::vector<Turn> TwentyTurns() {
  std::vector<Turn> turns;
  for (int i = 0; i < 20; ++i) {
    std::string text = "Turn " + std::to_string(i) + ": ";
    while (text.size() < 400) {
      text += i % 2 == 0 ? "I went to the sea today and the water was cold, 海水很凉，但是很美。 "
                         : "That sounds lovely; tell me more about the waves. 我想听更多。 ";
    }
    turns.push_back({i % 2 == 0, std::move(text)});
  }
  return turns;
}

constexpr int kContext = 32768;
const std::string kMessage = "And tomorrow I would like to go again, 明天我还想再去一次。";

// One message's request, fitted or not.
std::string Request(bool fit, const std::string& prompt, const std::vector<Turn>& history) {
  if (!fit) {
    return robot::ChatRequestBody("m", robot::EngineMessages(prompt, history, 0, kMessage));
  }
  const robot::Fitting fitting = robot::FitToContext(prompt, history, kMessage, kContext);
  return robot::ChatRequestBody(
      "m", robot::EngineMessages(prompt, history, fitting.first, kMessage), fitting.answerTokens);
}

int CountRequests(std::string_view how, long count) {
  const std::vector<Turn> history = TwentyTurns();
  robot::Memory memory;
  memory.name = "Ann";
  const std::string prompt = robot::EnginePrompt(memory, robot::Language::kEnglish);
  const bool fit = how == "fit";
  std::size_t bytes = 0;
  CALLGRIND_START_INSTRUMENTATION;
  for (long i = 0; i < count; ++i) bytes += Request(fit, prompt, history).size();
  CALLGRIND_STOP_INSTRUMENTATION;
  return bytes > 0 ? 0 : 2;
}

int Measure(int argc, char** argv) {
  const bool smoke = SmokeRun(argc, argv);
  if (smoke) {
    // Proves both ways run and send the same turns; callgrind is for the real run.
    const std::vector<Turn> history = TwentyTurns();
    const std::string prompt = robot::EnginePrompt({}, robot::Language::kEnglish);
    const robot::Fitting fitting = robot::FitToContext(prompt, history, kMessage, kContext);
    std::printf("fitted: %zu of %zu turns go, %d tokens kept for the answer\n",
                history.size() - fitting.first, history.size(), fitting.answerTokens);
    return fitting.first == 0 ? 0 : 2;
  }
  const auto perRequest = [](const char* how) {
    return CallgrindInstructionsPerUnit(
        [how](long n) {
          return std::vector<std::string>{OwnExecutable(), "--count", how, std::to_string(n)};
        },
        50, 250, {"--instr-atstart=no"});
  };
  const auto fitted = perRequest("fit");
  const auto plain = perRequest("plain");
  if (!fitted || !plain) return 2;
  const std::vector<Row> rows = {
      {"Engine request after 20 turns, fitted to the context", "Ir/msg", *fitted, *plain,
       "the same request, not fitted", *fitted / *plain, 1.05, Better::kLower},
  };
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  if (argc == 4 && std::string_view(argv[1]) == "--count") {
    return CountRequests(argv[2], std::strtol(argv[3], nullptr, 10));
  }
  return Measure(argc, argv);
}
