// When requests reach a benchmark's chat server, on the monotonic clock, for
// the send-key benchmarks that time a press to its request on the wire.
#pragma once

#include <cstddef>
#include <vector>

#include "base/mutex.h"

namespace quibo::bench {

// CLOCK_MONOTONIC in nanoseconds.
[[nodiscard]] long long MonotonicNs();

// Arrival times of the requests, added on the server's thread and read on
// the benchmark's.
class Arrivals {
 public:
  void Add(long long time);
  [[nodiscard]] std::size_t Count();
  // The latest arrival; Count() must be above 0.
  [[nodiscard]] long long Last();

 private:
  Mutex lock_;
  std::vector<long long> times_ QUIBO_GUARDED_BY(lock_);
};

}  // namespace quibo::bench
