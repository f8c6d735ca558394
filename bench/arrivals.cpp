/*
 * Each method holds lock_ throughout, so the server thread's Add never races the benchmark
 * thread's Count or Last.
 */
#include "bench/arrivals.h"

#include <time.h>

namespace quibo::bench {

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void Arrivals::Add(long long time) {
  MutexLock hold(lock_);
  times_.push_back(time);
}

std::size_t Arrivals::Count() {
  MutexLock hold(lock_);
  return times_.size();
}

long long Arrivals::Last() {
  MutexLock hold(lock_);
  // Needs at least one arrival: back() of an empty vector is undefined.
  return times_.back();
}

}  // namespace quibo::bench
