#include "app/history/history_writer.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quibo::history {

std::size_t WaitingBytes(const Entry& entry) {
  return entry.text.size() + entry.serviceUrl.size();
}

std::size_t DropOldestBeyond(std::vector<Entry>& waiting, std::size_t& bytes,
                             const WaitingLimits& limits) {
  std::size_t drop = 0;
  while (waiting.size() - drop > 1 &&
         (waiting.size() - drop > limits.entries || bytes > limits.bytes)) {
    bytes -= WaitingBytes(waiting[drop]);
    ++drop;
  }
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

std::chrono::milliseconds NextRetryWait(std::chrono::milliseconds last, const RetryPolicy& policy) {
  if (last <= std::chrono::milliseconds::zero()) return policy.first;
  return std::min(last * 2, policy.longest);
}

Writer::Writer(std::unique_ptr<Store> store, std::function<void(const WriterReport&)> onReport,
               RetryPolicy retry)
    : store_(std::move(store)),
      onReport_(std::move(onReport)),
      retry_(retry),
      thread_([this] { Run(); }) {}

Writer::~Writer() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::Report(const WriterReport& report) {
  if (onReport_) onReport_(report);
}

void Writer::Add(Entry entry) {
  bool first = false;
  bool firstDrop = false;
  {
    MutexLock lock(mutex_);
    first = queue_.empty();
    queuedBytes_ += WaitingBytes(entry);
    queue_.push_back(std::move(entry));
    ++added_;
    // Bounded only while the disk is full: in between, the queue never holds
    // more than a tenth of a second's entries, and a long reply is kept whole.
    if (paused_) {
      if (const std::size_t dropped = DropOldestBeyond(queue_, queuedBytes_, retry_.limits)) {
        firstDrop = droppedInPause_ == 0;
        droppedInPause_ += dropped;
        settled_count_ += dropped;
        settled_.notify_all();
      }
    }
  }
  if (firstDrop) Report({.kind = WriterReport::Kind::kDropped});
  // Only the first entry of a batch wakes the thread; the others would only
  // interrupt its gathering (or its wait for room).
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
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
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
    if (paused_) {
      // Waiting for room: the next try after the back-off, or at once at the end.
      const auto due = std::chrono::steady_clock::now() + retryWait_;
      while (!stopping_ && !ending_) {
        if (wake_.wait_until(lock.native(), due) == std::cv_status::timeout) break;
      }
    } else {
      const auto due = std::chrono::steady_clock::now() + kGatherFor;
      while (!stopping_ && flushing_ == 0) {
        if (wake_.wait_until(lock.native(), due) == std::cv_status::timeout) break;
      }
    }
    WriteQueued(lock);
  }
}

void Writer::WriteQueued(MutexLock& lock) {
  std::vector<Entry> batch = std::exchange(queue_, {});
  const std::size_t batchBytes = std::exchange(queuedBytes_, 0);
  Store::Appended appended;
  {
    MutexUnlock unlocked(lock, mutex_);
    if (!failed_) appended = store_->Append(batch);
  }
  if ((appended.busy && !stopping_) || (appended.noRoom && !stopping_ && !ending_)) {
    // Kept first in line, before what was added meanwhile, and tried again:
    // a file locked by another writer past SQLite's own wait at once, a full
    // disk after the back-off. At the end there is no time for either.
    batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.end()));
    queue_ = std::move(batch);
    queuedBytes_ += batchBytes;
    if (appended.noRoom) WaitForRoom(lock, appended.error);
    return;
  }
  settled_count_ += batch.size();
  settled_.notify_all();
  if (failed_ || (appended.error.empty() && !paused_)) return;
  WriterReport report{.kind = WriterReport::Kind::kResumed,
                      .reason = appended.error,
                      .entries = batch.size(),
                      .dropped = droppedInPause_};
  if (!appended.error.empty()) {
    // From here on entries are dropped (what was committed stays).
    failed_ = true;
    report.kind = appended.noRoom ? WriterReport::Kind::kLost : WriterReport::Kind::kOff;
    report.dropped = 0;
  }
  paused_ = false;
  droppedInPause_ = 0;
  retryWait_ = {};
  MutexUnlock unlocked(lock, mutex_);
  Report(report);
}

void Writer::WaitForRoom(MutexLock& lock, const std::string& reason) {
  const bool firstPause = !paused_;
  paused_ = true;
  retryWait_ = NextRetryWait(retryWait_, retry_);
  const std::size_t dropped = DropOldestBeyond(queue_, queuedBytes_, retry_.limits);
  const bool firstDrop = dropped > 0 && droppedInPause_ == 0;
  droppedInPause_ += dropped;
  settled_count_ += dropped;
  if (dropped > 0) settled_.notify_all();
  MutexUnlock unlocked(lock, mutex_);
  if (firstPause) Report({.kind = WriterReport::Kind::kPaused, .reason = reason});
  if (firstDrop) Report({.kind = WriterReport::Kind::kDropped});
}

}  // namespace quibo::history
