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

#include "tests/support/wait_until.h"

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

// Looks every millisecond until `condition` holds or the patience runs out
// (on a worker).
bool WaitFor(const std::function<bool()>& condition) {
  return test::WaitUntil(condition, std::chrono::milliseconds(kPatienceMs),
                         std::chrono::milliseconds(1));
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

TEST_F(UiThreadTest, ATaskTheUiThreadTookBeforeItsWakeUpFailedIsWaitedFor) {
  // Another worker's wake-up starts a round on the UI thread that finds this
  // task queued and runs it; only then does this task's own wake-up fail.
  std::atomic<bool> armed{true}, ran{false}, done{false};
  SetUiThreadWakeFailureForTest([&] {
    if (!armed.exchange(false)) return false;  // the other worker's wake-up works
    std::thread other([] { (void)PostToUiThread([] {}); });
    other.join();
    return WaitFor([&] { return ran.load(); });
  });
  int result = -1;
  std::thread worker([&] {
    result = OnUiThread([&] {
      ran = true;
      return 42;
    });
    done = true;
  });
  ASSERT_TRUE(RunEventsUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(result, 42) << "the call returned before the work it had queued was done";
}

TEST_F(UiThreadTest, WorkQueuedWhileARoundRunsWaitsForTheNextTurnOfTheLoop) {
  // A worker that queues its next piece while the last still runs (a long
  // text appended in steps) must not keep the loop from its other events:
  // the event posted during the first piece is handled before the second.
  std::atomic<int> posts{0};
  std::atomic<bool> firstRunning{false}, secondQueued{false};
  SetUiThreadWakeFailureForTest([&] {
    if (++posts == 2) secondQueued = true;
    return false;  // every wake-up works
  });
  bool postedRan = false;  // UI thread only
  bool postedRanBeforeSecond = false;
  std::atomic<int> finished{0};
  std::thread first([&] {
    OnUiThread([&] {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [&] { postedRan = true; }, Qt::QueuedConnection);
      firstRunning = true;
      (void)WaitFor([&] { return secondQueued.load(); });
    });
    ++finished;
  });
  std::thread second([&] {
    (void)WaitFor([&] { return firstRunning.load(); });
    OnUiThread([&] { postedRanBeforeSecond = postedRan; });
    ++finished;
  });
  const bool ended = RunEventsUntil([&] { return finished.load() == 2; });
  first.join();
  second.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(postedRanBeforeSecond);
}

}  // namespace
}  // namespace quibo
