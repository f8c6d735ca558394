#include "app/history/history_writer.h"

#include <utility>

namespace quibo::history {

Writer::Writer(std::unique_ptr<Store> store, std::function<void(const std::string&)> onFailure)
    : store_(std::move(store)), onFailure_(std::move(onFailure)), thread_([this] { Run(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::Add(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
    ++added_;
  }
  wake_.notify_one();
}

bool Writer::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = added_;
  return settled_.wait_for(lock, timeout, [&] { return settled_count_ >= target; });
}

void Writer::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is settled
    std::vector<Entry> batch = std::exchange(queue_, {});
    lock.unlock();
    bool retry = false;
    std::string failure;
    if (!failed_) {
      const Store::Appended appended = store_->Append(batch);
      retry = appended.busy;
      failure = appended.error;
    }
    lock.lock();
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
      lock.unlock();
      if (onFailure_) onFailure_(failure);
      lock.lock();
    }
  }
}

}  // namespace quibo::history
