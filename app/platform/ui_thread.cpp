#include "app/platform/ui_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/mutex.h"

namespace quibo {
namespace {

// Work for the UI thread, and the eventfd that wakes its event loop.
struct UiQueue {
  Mutex lock;
  // With their numbers.
  std::deque<std::pair<std::uint64_t, std::function<void()>>> tasks QUIBO_GUARDED_BY(lock);
  std::uint64_t lastTask QUIBO_GUARDED_BY(lock) = 0;
  std::function<bool()> wakeFails QUIBO_GUARDED_BY(lock);
  QThread* uiThread QUIBO_GUARDED_BY(lock) = nullptr;
  int wake = -1;                       // eventfd, open for the whole run
  QPointer<QSocketNotifier> notifier;  // UI thread only
  QPointer<QCoreApplication> app;      // UI thread only
};

// Never destroyed: workers that are still running when the program ends
// may post to it until the very end.
UiQueue& Queue() {
  static UiQueue* const queue = new UiQueue();
  return *queue;
}

// Carries out queued work one piece at a time, on the UI thread: the pieces
// queued when it starts, then back to the event loop. A worker that queues
// its next piece as soon as one is done (a long text appended in steps) must
// not keep the loop from painting and taking keys; what is queued meanwhile
// has woken the loop again, so it runs on the next turn.
void RunQueuedWork() {
  UiQueue& queue = Queue();
  std::uint64_t count = 0;
  (void)!read(queue.wake, &count, sizeof count);
  std::size_t waiting = 0;
  {
    MutexLock guard(queue.lock);
    waiting = queue.tasks.size();
  }
  for (; waiting > 0; --waiting) {
    std::function<void()> task;
    {
      MutexLock guard(queue.lock);
      if (queue.tasks.empty()) return;
      task = std::move(queue.tasks.front().second);
      queue.tasks.pop_front();
    }
    task();
  }
}

}  // namespace

void StartUiThreadQueue() {
  UiQueue& queue = Queue();
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || (queue.app == app && queue.notifier)) return;
  if (queue.wake < 0) queue.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue.wake < 0) return;
  queue.app = app;
  queue.notifier = new QSocketNotifier(queue.wake, QSocketNotifier::Read, app);
  QObject::connect(queue.notifier, &QSocketNotifier::activated, queue.notifier,
                   [] { RunQueuedWork(); });
  MutexLock guard(queue.lock);
  queue.uiThread = QThread::currentThread();
}

bool OnTheUiThread() {
  UiQueue& queue = Queue();
  MutexLock guard(queue.lock);
  return queue.uiThread == QThread::currentThread();
}

// Wakes the UI thread's event loop; false when the eventfd cannot be written.
bool WakeUiThread(UiQueue& queue) {
  std::function<bool()> wakeFails;
  {
    MutexLock guard(queue.lock);
    wakeFails = queue.wakeFails;
  }
  if (wakeFails && wakeFails()) return false;
  const std::uint64_t one = 1;
  return write(queue.wake, &one, sizeof one) == sizeof one;
}

bool PostToUiThread(std::function<void()> task) {
  UiQueue& queue = Queue();
  std::uint64_t number = 0;
  {
    MutexLock guard(queue.lock);
    if (queue.uiThread == nullptr || queue.wake < 0) return false;
    number = ++queue.lastTask;
    queue.tasks.emplace_back(number, std::move(task));
  }
  if (WakeUiThread(queue)) return true;
  // Nothing will wake the loop for this task, so it must not stay behind to
  // run after the caller has gone. The UI thread may already have taken it,
  // draining the queue for an earlier wake-up; then it runs, and the caller
  // must wait for it as for any other.
  MutexLock guard(queue.lock);
  const auto queued = std::find_if(queue.tasks.begin(), queue.tasks.end(),
                                   [number](const auto& entry) { return entry.first == number; });
  if (queued == queue.tasks.end()) return true;
  queue.tasks.erase(queued);
  return false;
}

void SetUiThreadWakeFailureForTest(std::function<bool()> wakeFails) {
  UiQueue& queue = Queue();
  MutexLock guard(queue.lock);
  queue.wakeFails = std::move(wakeFails);
}

}  // namespace quibo
