// The one thread that writes the history: entries are handed over through a
// queue, so whoever adds them never waits for the disk. The entries added
// within kGatherFor of the first one queued are committed in one
// transaction, so an entry is on disk well within a second of being added.
#pragma once

#include <chrono>
#include <condition_variable>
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

class Writer {
 public:
  // Takes `store` over. `onFailure` runs once, on the writer thread, with
  // the reason of the first write that fails for good; from then on entries
  // are dropped (what was committed stays). A file locked by another writer
  // is not a failure: the batch is tried again.
  Writer(std::unique_ptr<Store> store, std::function<void(const std::string&)> onFailure);
  // Commits what is queued, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `entry`; any thread.
  void Add(Entry entry);

  // Waits until every entry added before the call is committed (or dropped
  // after a failure), at most `timeout`. True when none is left waiting.
  [[nodiscard]] bool Flush(std::chrono::milliseconds timeout);

  // At the end of the program: Flush, and when nothing is left waiting, ends
  // the thread and closes the file, so that its write-ahead log is folded
  // into it and removed (unless another quibo still has the file open).
  // Entries added later are not stored. False when the flush timed out; the
  // log then stays, and the next opening of the file reads it.
  [[nodiscard]] bool Close(std::chrono::milliseconds timeout);

 private:
  void Run();

  std::unique_ptr<Store> store_;
  std::function<void(const std::string&)> onFailure_;
  Mutex mutex_;
  std::condition_variable wake_;     // a first entry was queued, or a flush or the end is asked for
  std::condition_variable settled_;  // a batch was committed or dropped
  std::vector<Entry> queue_ QUIBO_GUARDED_BY(mutex_);
  std::uint64_t added_ QUIBO_GUARDED_BY(mutex_) = 0;          // entries ever added
  std::uint64_t settled_count_ QUIBO_GUARDED_BY(mutex_) = 0;  // entries committed or dropped
  int flushing_ QUIBO_GUARDED_BY(mutex_) = 0;  // Flush calls waiting, which end a gathering
  bool stopping_ QUIBO_GUARDED_BY(mutex_) = false;
  bool failed_ = false;  // the writer thread's alone
  std::thread thread_;   // last: starts once everything above exists
};

}  // namespace quibo::history
