/*
 * Measures how long the thread's event loop goes between ticks of a precise timer during a phase
 * of work. RunPhase starts the clock and the timer, calls `start`, then runs a local event loop
 * until `done` holds or the limit passes. Each tick records the gap since the previous tick. For
 * the longest gap so far, it also keeps the thread's running and waiting time from the scheduler's
 * counters. IdlePhase is RunPhase with no work and a fixed length, and ReportPhase prints one
 * phase.
 */
#include "bench/ui_stalls.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

namespace quibo::bench {
namespace {

// The calling thread's time on a CPU and time waiting for one, in ns, from
// the scheduler's own accounting; zeros where it is not available.
struct CpuTimes {
  long long running = 0;
  long long waiting = 0;
};

CpuTimes ThreadCpuTimes() {
  CpuTimes times;
  if (std::FILE* stat = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(stat, "%lld %lld", &times.running, &times.waiting) != 2) times = {};
    std::fclose(stat);
  }
  return times;
}

}  // namespace

Phase RunPhase(const std::function<void()>& start, const std::function<bool(qint64)>& done) {
  Phase phase;
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(kTickMs);
  QElapsedTimer clock;
  qint64 lastNs = 0;
  // The first tick's CPU split starts from this sample, and since lastNs starts at 0, its gap is
  // measured from clock.start.
  CpuTimes last = ThreadCpuTimes();
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    const CpuTimes cpu = ThreadCpuTimes();
    const double gapMs = static_cast<double>(now - lastNs) / 1e6;
    phase.gapsMs.push_back(gapMs);
    if (gapMs > phase.longestGapMs) {
      phase.longestGapMs = gapMs;
      phase.gapRunningMs = static_cast<double>(cpu.running - last.running) / 1e6;
      phase.gapWaitingMs = static_cast<double>(cpu.waiting - last.waiting) / 1e6;
      phase.longestGapEndMs = now / 1'000'000;
    }
    lastNs = now;
    last = cpu;
    const qint64 elapsedMs = now / 1'000'000;
    if (done(elapsedMs) || elapsedMs > kPhaseLimitMs) {
      if (elapsedMs > kPhaseLimitMs) phase.longestGapMs = -1;
      phase.lengthMs = elapsedMs;
      loop.quit();
    }
  });
  // Ticks cannot fire before loop.exec, so the clock and timer start first, and `start`'s
  // synchronous work lands inside the first gap.
  clock.start();
  tick.start();
  if (start) start();
  loop.exec();
  return phase;
}

Phase IdlePhase(qint64 lengthMs) {
  return RunPhase(nullptr, [lengthMs](qint64 elapsedMs) { return elapsedMs >= lengthMs; });
}

bool ReportPhase(const char* name, const Phase& phase) {
  std::printf(
      "%-12s %6lld ms long, longest gap between ticks %6.1f ms (running %5.1f, waiting for a "
      "CPU %5.1f), ending at %lld ms\n",
      name, static_cast<long long>(phase.lengthMs), phase.longestGapMs, phase.gapRunningMs,
      phase.gapWaitingMs, static_cast<long long>(phase.longestGapEndMs));
  std::fflush(stdout);
  return phase.longestGapMs >= 0;
}

}  // namespace quibo::bench
