// The engine that answers now, shared by the threads that answer and the one
// that looks for an engine: a configured engine is set once at start, a
// found one whenever the search finds another, and none means the rules
// answer. Readers take a snapshot that stays whole however the engine
// changes meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "robot/engine.h"

namespace quibo::robot {

class CurrentEngine {
 public:
  CurrentEngine() = default;
  explicit CurrentEngine(std::optional<EngineSettings> engine);

  // The engine to ask now; null: the rules answer. The same pointer until
  // the engine changes, so a reader may tell one engine from the next.
  [[nodiscard]] std::shared_ptr<const EngineSettings> Get() const;

  // Whether an engine answers now, without waiting for a lock: for choosing
  // where an answer is made, where a stale look costs little.
  [[nodiscard]] bool Present() const { return present_.load(std::memory_order_relaxed); }

  // Replaces the engine (none: the rules); returns whether it changed, i.e.
  // another URL or model than before.
  bool Set(std::optional<EngineSettings> engine);

  // Whoever asked `engine` and could not reach it says so here: the search
  // (when there is one) then looks again.
  void Unreachable(const std::shared_ptr<const EngineSettings>& engine);

  // Waits until an engine is reported unreachable, Stop is called or
  // `until` passes; true when the engine was reported (the report is then
  // taken).
  [[nodiscard]] bool WaitForTrouble(std::chrono::steady_clock::time_point until);

  // Ends every wait, now and later.
  void Stop();
  [[nodiscard]] bool Stopped() const;

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const EngineSettings> engine_ QUIBO_GUARDED_BY(mutex_);
  bool trouble_ QUIBO_GUARDED_BY(mutex_) = false;
  bool stopped_ QUIBO_GUARDED_BY(mutex_) = false;
  std::atomic<bool> present_{false};
};

}  // namespace quibo::robot
