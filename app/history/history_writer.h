// The one thread that writes the history: entries are handed over through a
// queue, so whoever adds them never waits for the disk. The entries added
// within kGatherFor of the first one queued are committed in one
// transaction, so an entry is on disk well within a second of being added.
// A disk that fills holds the entries back, not away: they wait, bounded,
// and are written in order once there is room again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/history/history_store.h"
#include "base/mutex.h"

namespace quibo::history {

// How long the writer gathers entries before it commits them. A transaction's
// cost is mostly its own: a burst of exchanges written an entry at a time
// would keep a processor busy that the window's threads share.
inline constexpr std::chrono::milliseconds kGatherFor{100};

// The most entries kept while the disk is full, and the most bytes of their
// texts and service URLs; beyond either the oldest go.
struct WaitingLimits {
  std::size_t entries = 1000;
  std::size_t bytes = std::size_t{4} << 20;
};

// When a write that found no room is tried again: after `first`, then after
// twice the wait before, at most `longest`.
struct RetryPolicy {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds longest{8000};
  WaitingLimits limits;
};

// The bytes an entry counts for against WaitingLimits::bytes.
[[nodiscard]] std::size_t WaitingBytes(const Entry& entry);

// Drops the oldest of `waiting` (whose WaitingBytes add up to `bytes`, kept
// up to date) until it is within `limits`; the newest entry is always kept,
// however long. Returns how many were dropped.
std::size_t DropOldestBeyond(std::vector<Entry>& waiting, std::size_t& bytes,
                             const WaitingLimits& limits);

// The wait before the next try after a failed one that waited `last`
// (zero: none failed before).
[[nodiscard]] std::chrono::milliseconds NextRetryWait(std::chrono::milliseconds last,
                                                      const RetryPolicy& policy);

// What the writer has to say, at most once per kind and turn of events.
struct WriterReport {
  enum class Kind {
    kOff,      // a write failed for good (`reason`): nothing more is stored
    kPaused,   // a write found no room (`reason`): entries wait and are tried again
    kDropped,  // the waiting entries passed WaitingLimits: the oldest go (once a pause)
    kResumed,  // writing works again: `entries` written now, `dropped` lost meanwhile
    kLost,     // at the end the disk still had no room: `entries` were not written
  };
  Kind kind = Kind::kOff;
  std::string reason{};
  std::size_t entries = 0;
  std::size_t dropped = 0;
};

class Writer {
 public:
  // Takes `store` over. `onReport` runs on the writer thread (kDropped: on
  // the thread whose Add dropped) and may be null. A file locked by another
  // writer is not a failure: the batch is tried again.
  Writer(std::unique_ptr<Store> store, std::function<void(const WriterReport&)> onReport,
         RetryPolicy retry = {});
  // Commits what is queued, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `entry`; any thread.
  void Add(Entry entry);

  // Waits until every entry added before the call is committed (or dropped),
  // at most `timeout`. True when none is left waiting. Entries waiting for
  // room on the disk are still waiting.
  [[nodiscard]] bool Flush(std::chrono::milliseconds timeout);

  // At the end of the program: entries waiting for room are tried once more
  // at once, and dropped when there is still none (kLost); then Flush, and
  // when nothing is left waiting, ends the thread and closes the file, so
  // that its write-ahead log is folded into it and removed (unless another
  // quibo still has the file open, or the disk has no room for it).
  // Entries added later are not stored. False when the flush timed out; the
  // log then stays, and the next opening of the file reads it.
  [[nodiscard]] bool Close(std::chrono::milliseconds timeout);

 private:
  void Run();
  // One try at writing the queue; the lock is given up while it writes.
  void WriteQueued(MutexLock& lock) QUIBO_REQUIRES(mutex_);
  // After a try that found no room: the next one waits, the waiting entries
  // are kept within the limits, and the pause (once) and drops are said.
  void WaitForRoom(MutexLock& lock, const std::string& reason) QUIBO_REQUIRES(mutex_);
  void Report(const WriterReport& report);

  std::unique_ptr<Store> store_;
  std::function<void(const WriterReport&)> onReport_;
  const RetryPolicy retry_;
  Mutex mutex_;
  std::condition_variable wake_;     // a first entry was queued, or a flush or the end is asked for
  std::condition_variable settled_;  // a batch was committed or dropped
  std::vector<Entry> queue_ QUIBO_GUARDED_BY(mutex_);
  std::size_t queuedBytes_ QUIBO_GUARDED_BY(mutex_) = 0;      // WaitingBytes of queue_
  std::uint64_t added_ QUIBO_GUARDED_BY(mutex_) = 0;          // entries ever added
  std::uint64_t settled_count_ QUIBO_GUARDED_BY(mutex_) = 0;  // entries committed or dropped
  int flushing_ QUIBO_GUARDED_BY(mutex_) = 0;  // Flush calls waiting, which end a gathering
  bool stopping_ QUIBO_GUARDED_BY(mutex_) = false;
  bool ending_ QUIBO_GUARDED_BY(mutex_) = false;  // Close was called: no more waiting for room
  bool paused_ QUIBO_GUARDED_BY(mutex_) = false;  // the last try found no room
  std::size_t droppedInPause_ QUIBO_GUARDED_BY(mutex_) = 0;
  bool failed_ = false;                     // the writer thread's alone
  std::chrono::milliseconds retryWait_{0};  // the writer thread's alone
  std::thread thread_;                      // last: starts once everything above exists
};

}  // namespace quibo::history
