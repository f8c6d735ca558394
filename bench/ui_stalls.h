// How long the UI thread goes without turning its event loop: the longest
// gap between the ticks of a precise 5 ms timer over a phase, and how the
// thread spent that gap.
#pragma once

#include <QtGlobal>
#include <functional>
#include <vector>

namespace quibo::bench {

inline constexpr int kTickMs = 5;
inline constexpr qint64 kPhaseLimitMs = 120'000;

// The longest gap between ticks over one phase, and how the UI thread spent
// it: running (its own work) or waiting for a CPU (other threads and
// processes had them). A phase that outlives the limit gives a negative gap.
struct Phase {
  std::vector<double> gapsMs;  // every gap between ticks, in order
  double longestGapMs = 0;
  double gapRunningMs = 0;
  double gapWaitingMs = 0;
  qint64 longestGapEndMs = 0;  // when the longest gap ended, from the phase's start
  qint64 lengthMs = 0;
};

// Runs the event loop, ticking, from `start` (none: nothing) until `done`
// holds at a tick (given the milliseconds since the phase began).
[[nodiscard]] Phase RunPhase(const std::function<void()>& start,
                             const std::function<bool(qint64)>& done);

// The same window with nothing to do for `lengthMs`.
[[nodiscard]] Phase IdlePhase(qint64 lengthMs);

// Prints one phase; false when it outlived its limit.
bool ReportPhase(const char* name, const Phase& phase);

}  // namespace quibo::bench
