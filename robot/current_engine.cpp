/*
 * Holds the engine to ask behind a mutex and hands readers shared pointers to unchangeable
 * settings, so a snapshot stays whole after Set replaces it. Unreachable and WaitForTrouble form a
 * one-slot signal: a report on the current engine sets a flag and wakes the waiter, which takes
 * and clears it. Stop wakes every wait for good.
 */
#include "robot/current_engine.h"

namespace quibo::robot {

CurrentEngine::CurrentEngine(std::optional<EngineSettings> engine) {
  (void)Set(std::move(engine));
}

std::shared_ptr<const EngineSettings> CurrentEngine::Get() const {
  MutexLock lock(mutex_);
  return engine_;
}

bool CurrentEngine::Set(std::optional<EngineSettings> engine) {
  MutexLock lock(mutex_);
  // Only URL, model and key are compared: settings that differ in nothing else leave the engine as
  // it was and return false.
  const bool same = engine ? engine_ && engine_->url == engine->url &&
                                 engine_->model == engine->model && engine_->key == engine->key
                           : engine_ == nullptr;
  if (same) return false;
  engine_ = engine ? std::make_shared<const EngineSettings>(std::move(*engine)) : nullptr;
  present_.store(engine_ != nullptr, std::memory_order_relaxed);
  return true;
}

void CurrentEngine::Unreachable(const std::shared_ptr<const EngineSettings>& engine) {
  MutexLock lock(mutex_);
  // A report on an engine already replaced says nothing of the new one.
  if (engine == nullptr || engine != engine_) return;
  trouble_ = true;
  changed_.notify_all();
}

bool CurrentEngine::WaitForTrouble(std::chrono::steady_clock::time_point until) {
  MutexLock lock(mutex_);
  while (!trouble_ && !stopped_) {
    if (changed_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
  }
  const bool reported = trouble_ && !stopped_;
  trouble_ = false;
  return reported;
}

void CurrentEngine::Stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool CurrentEngine::Stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

}  // namespace quibo::robot
