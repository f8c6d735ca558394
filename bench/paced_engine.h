// An engine's streamed answer for the benchmarks: words written as
// server-sent events on a fixed schedule (the n-th `every` * n after the
// first, however long each write took), with the moments the first and the
// last word were written.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace quibo::bench {

struct PacedTimes {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::time_point> first{};
  std::atomic<Clock::time_point> last{};
};

// "w1 ", "w2 ", ... `count` words.
[[nodiscard]] std::vector<std::string> NumberedWords(int count);

// The answer: `words` one an event, `every` apart, then "data: [DONE]".
[[nodiscard]] test::ServerReply PacedAnswer(const std::vector<std::string>& words,
                                            std::chrono::microseconds every,
                                            std::shared_ptr<PacedTimes> times);

}  // namespace quibo::bench
