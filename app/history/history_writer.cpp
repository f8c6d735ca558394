#include "app/history/history_writer.h"

#include <utility>

namespace quibo::history {

Writer::Writer(std::unique_ptr<Store> store, std::function<void(const std::string&)> onFailure)
    : store_(std::move(store)), onFailure_(std::move(onFailure)), thread_([this] { Run(); }) {}

Writer::~Writer() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::Add(Entry entry) {
  bool first = false;
  {
    MutexLock lock(mutex_);
    first = queue_.empty();
    queue_.push_back(std::move(entry));
    ++added_;
  }
  // Only the first entry of a batch wakes the thread; the others would only
  // interrupt its gathering.
  if (first) wake_.notify_one();
}

bool Writer::Flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  const std::uint64_t target = added_;
  ++flushing_;
  wake_.notify_one();
  bool settled = true;
  while (settled_count_ < target) {
    if (settled_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      settled = settled_count_ >= target;
      break;
    }
  }
  --flushing_;
  return settled;
}

bool Writer::Close(std::chrono::milliseconds timeout) {
  if (!Flush(timeout)) return false;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  store_.reset();
  return true;
}

void Writer::Run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.wait(lock.native());
    if (queue_.empty()) return;  // stopping, and everything is settled
    const auto due = std::chrono::steady_clock::now() + kGatherFor;
    while (!stopping_ && flushing_ == 0) {
      if (wake_.wait_until(lock.native(), due) == std::cv_status::timeout) break;
    }
    std::vector<Entry> batch = std::exchange(queue_, {});
    lock.Unlock();
    bool retry = false;
    std::string failure;
    if (!failed_) {
      const Store::Appended appended = store_->Append(batch);
      retry = appended.busy;
      failure = appended.error;
    }
    lock.Lock();
    if (retry && !stopping_) {
      // Locked by another writer past SQLite's own wait: keep the batch
      // first in line and try again. At the end there is no time for that.
      batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.end()));
      queue_ = std::move(batch);
      continue;
    }
    settled_count_ += batch.size();
    settled_.notify_all();
    if (!failure.empty() && !failed_) {
      failed_ = true;
      lock.Unlock();
      if (onFailure_) onFailure_(failure);
      lock.Lock();
    }
  }
}

}  // namespace quibo::history
