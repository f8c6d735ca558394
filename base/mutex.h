// A mutex whose guarded fields the compiler checks. Under clang with
// -Wthread-safety, reading or writing a field marked QUIBO_GUARDED_BY(m)
// without holding `m` is a warning (an error in developers' builds); other
// compilers see a plain std::mutex.
//
//   quibo::Mutex mutex_;
//   std::deque<Job> queue_ QUIBO_GUARDED_BY(mutex_);
//
//   void Push(Job job) {
//     quibo::MutexLock lock(mutex_);
//     queue_.push_back(std::move(job));
//     ready_.notify_one();
//   }
//   Job Pop() {
//     quibo::MutexLock lock(mutex_);
//     while (queue_.empty()) ready_.wait(lock.native());  // a std::condition_variable
//     ...
//   }
//
// Waits are written as loops rather than with a predicate: the analysis does
// not know that a lambda runs with the mutex held.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUIBO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUIBO_THREAD_ANNOTATION(x)
#endif

// The field may be touched only with `mutex` held.
#define QUIBO_GUARDED_BY(mutex) QUIBO_THREAD_ANNOTATION(guarded_by(mutex))
// What the pointer points to may be touched only with `mutex` held.
#define QUIBO_PT_GUARDED_BY(mutex) QUIBO_THREAD_ANNOTATION(pt_guarded_by(mutex))
// The function is called with `mutex` held.
#define QUIBO_REQUIRES(...) QUIBO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes `mutex` itself: calling it with `mutex` held deadlocks.
#define QUIBO_EXCLUDES(...) QUIBO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace quibo {

class QUIBO_THREAD_ANNOTATION(capability("mutex")) Mutex {
 public:
  void lock() QUIBO_THREAD_ANNOTATION(acquire_capability()) { mutex_.lock(); }
  void unlock() QUIBO_THREAD_ANNOTATION(release_capability()) { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope (or until Unlock). native() is the lock a std::condition_variable
// waits with; the wait gives the mutex up and takes it back before returning.
class QUIBO_THREAD_ANNOTATION(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUIBO_THREAD_ANNOTATION(acquire_capability(mutex))
      : lock_(mutex.mutex_) {}
  ~MutexLock() QUIBO_THREAD_ANNOTATION(release_capability()) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up for a stretch of work that must not hold it.
  void Unlock() QUIBO_THREAD_ANNOTATION(release_capability()) { lock_.unlock(); }
  void Lock() QUIBO_THREAD_ANNOTATION(acquire_capability()) { lock_.lock(); }

  [[nodiscard]] std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Gives a held MutexLock's mutex up for its scope and takes it back at the
// end: a routine that is called with the lock held and must not hold it across
// a stretch of work (a write to disk, a report to the caller's code).
class QUIBO_THREAD_ANNOTATION(scoped_lockable) MutexUnlock {
 public:
  // `mutex` is the one `lock` holds; named so that the analysis knows it.
  MutexUnlock(MutexLock& lock, [[maybe_unused]] Mutex& mutex)
      QUIBO_THREAD_ANNOTATION(release_capability(mutex))
      : lock_(lock.native()) {
    lock_.unlock();
  }
  // Declared as a release, as the analysis wants every scoped destructor.
  ~MutexUnlock() QUIBO_THREAD_ANNOTATION(release_capability()) { lock_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

}  // namespace quibo
