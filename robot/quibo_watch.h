// The quibo windows a robot started on demand serves. quibo starts the robot
// with its own process id, and every later quibo that finds the robot running
// attaches its own; the robot watches each of those processes (a pidfd each,
// so a window killed outright counts as gone too) and ends itself a short
// while after the last one has gone. A robot started by hand watches nothing
// and is never ended this way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "robot/http_answer.h"

namespace quibo::robot {

inline constexpr std::string_view kAttachPath = "/attach";
// How long a robot stays once no window uses it: a quibo opened again at once
// still finds it, with its conversations.
inline constexpr std::chrono::milliseconds kLastQuiboGrace = std::chrono::seconds(5);

class QuiboWatch {
 public:
  // `lastGone` is called once, on the watch's own thread, when `grace` has
  // passed with no watched process left and none added meanwhile.
  QuiboWatch(std::chrono::milliseconds grace, std::function<void()> lastGone);
  ~QuiboWatch();
  QuiboWatch(const QuiboWatch&) = delete;
  QuiboWatch& operator=(const QuiboWatch&) = delete;

  enum class Added { kWatching, kNoSuchProcess, kOtherUser, kFailed };
  // Starts watching `pid`, a process of this robot's own user.
  [[nodiscard]] Added Add(pid_t pid);

  // The answer to a request on kAttachPath with the form body "pid=N".
  [[nodiscard]] HttpAnswer AnswerAttach(std::string_view body);

 private:
  void Watch();

  const std::chrono::milliseconds grace_;
  const std::function<void()> lastGone_;
  int wake_ = -1;  // an eventfd: a process was added, or the watch ends
  Mutex mutex_;
  std::vector<int> added_ QUIBO_GUARDED_BY(mutex_);  // pidfds not yet taken by the thread
  bool ending_ QUIBO_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace quibo::robot
