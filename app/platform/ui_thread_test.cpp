// The hand-over of work from workers to the UI thread when waking the UI
// thread fails: a real event loop on this test's main thread, real worker
// threads, and the wake-up made to fail through the test-only seam.
#include "app/platform/ui_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quibo {
namespace {

constexpr qint64 kPatienceMs = 60'000;

// One application object for the whole program, as the window has.
void StartQueueOnThisThread() {
  static int argc = 1;
  static char name[] = "ui-thread-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* const app = new QCoreApplication(argc, argv);
  (void)app;
  StartUiThreadQueue();
}

// Runs the event loop until `condition` holds or the patience runs out.
bool RunEventsUntil(const std::function<bool()>& condition) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > kPatienceMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Spins until `condition` holds or the patience runs out (on a worker).
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UiThreadTest : public testing::Test {
 protected:
  void SetUp() override { StartQueueOnThisThread(); }
  void TearDown() override { SetUiThreadWakeFailureForTest(nullptr); }
};

TEST_F(UiThreadTest, AFailedWakeUpDropsTheTaskSoItNeverRunsAfterTheCallReturns) {
  SetUiThreadWakeFailureForTest([] { return true; });
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  int result = -1;
  std::thread worker([&] {
    result = OnUiThread([&runs] {
      ++runs;
      return 42;
    });
    returned = true;
  });
  ASSERT_TRUE(RunEventsUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(result, 0) << "the call reported work that never ran";

  // A later call that wakes the UI thread drains the whole queue: a task
  // left behind by the failed call would run now, on a stack long gone.
  SetUiThreadWakeFailureForTest(nullptr);
  std::atomic<bool> later{false};
  int laterResult = -1;
  std::thread next([&] {
    laterResult = OnUiThread([] { return 7; });
    later = true;
  });
  ASSERT_TRUE(RunEventsUntil([&] { return later.load(); }));
  next.join();
  EXPECT_EQ(laterResult, 7);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(UiThreadTest, ATaskTheUiThreadTookBeforeTheWakeUpFailedIsWaitedFor) {
  // Worker `first` keeps the UI thread inside its queue; worker `second`
  // queues behind it, and its own wake-up fails only once the UI thread,
  // still draining for `first`, has taken and run the second task.
  std::atomic<bool> firstRunning{false}, releaseFirst{false}, secondRan{false};
  std::atomic<bool> firstDone{false}, secondDone{false};
  SetUiThreadWakeFailureForTest([&] {
    if (!firstRunning) return false;  // the first task's own wake-up works
    releaseFirst = true;
    return WaitFor([&] { return secondRan.load(); });
  });
  std::thread first([&] {
    OnUiThread([&] {
      firstRunning = true;
      (void)WaitFor([&] { return releaseFirst.load(); });
    });
    firstDone = true;
  });
  int secondResult = -1;
  std::thread second([&] {
    (void)WaitFor([&] { return firstRunning.load(); });
    secondResult = OnUiThread([&] {
      secondRan = true;
      return 42;
    });
    secondDone = true;
  });
  ASSERT_TRUE(RunEventsUntil([&] { return firstDone.load() && secondDone.load(); }));
  first.join();
  second.join();
  EXPECT_TRUE(secondRan.load());
  EXPECT_EQ(secondResult, 42) << "the call returned before the work it had queued was done";
}

}  // namespace
}  // namespace quibo
