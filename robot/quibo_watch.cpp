/*
 * Watches processes of the robot's own user and calls a callback once none is left for a grace
 * period. Add and AnswerAttach validate a pid, open a pidfd and hand it to the watch thread
 * through the mutex-guarded added_ list, then signal the eventfd. The thread moves new pidfds into
 * its own list and polls them with the eventfd. The thread drops ended processes, and once its
 * list has stayed empty for the whole grace it calls lastGone_ and stops. The destructor sets
 * ending_, wakes and joins the thread, then closes what is left.
 */
#include "robot/quibo_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace quibo::robot {
namespace {

using Clock = std::chrono::steady_clock;

// The owner of `pid`, as /proc shows it; nothing when there is no such process.
std::optional<uid_t> OwnerOf(pid_t pid) {
  struct stat info {};
  // A failed stat of /proc/<pid> is taken as no such process.
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

// Through syscall(2): the C library's own declaration of it lacks C linkage
// for C++ callers in some versions.
int OpenPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void Wake(int fd) {
  const std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

QuiboWatch::QuiboWatch(std::chrono::milliseconds grace, std::function<void()> lastGone)
    : grace_(grace), lastGone_(std::move(lastGone)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // thread_ is the last member, so the thread only starts once wake_, mutex_ and added_ exist.
  thread_ = std::thread([this] { Watch(); });
}

QuiboWatch::~QuiboWatch() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  Wake(wake_);
  thread_.join();
  MutexLock lock(mutex_);
  // These are pidfds added after the thread stopped taking them; the thread closes its own.
  for (const int fd : added_) close(fd);
  close(wake_);
}

QuiboWatch::Added QuiboWatch::Add(pid_t pid) {
  const std::optional<uid_t> owner = OwnerOf(pid);
  if (!owner) return Added::kNoSuchProcess;
  if (*owner != geteuid()) return Added::kOtherUser;
  const int fd = OpenPidfd(pid);
  // errno is read right after the syscall; ESRCH means the process ended before its pidfd opened.
  if (fd < 0) return errno == ESRCH ? Added::kNoSuchProcess : Added::kFailed;
  {
    MutexLock lock(mutex_);
    added_.push_back(fd);
  }
  Wake(wake_);
  return Added::kWatching;
}

HttpAnswer QuiboWatch::AnswerAttach(std::string_view body) {
  int pid = 0;
  const std::string_view digits = body.starts_with("pid=") ? body.substr(4) : std::string_view();
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // "pid=42" gives 42; "pid=42x", "pid=", "pid=0" and a body without "pid=" answer 400.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return {400, "the body is pid=N, the process id of a quibo"};
  }
  switch (Add(pid)) {
    case Added::kWatching:
      return {200, "watching " + std::to_string(pid)};
    case Added::kNoSuchProcess:
      return {410, "there is no process " + std::to_string(pid)};
    case Added::kOtherUser:
      return {403, "process " + std::to_string(pid) + " belongs to another user"};
    case Added::kFailed:
      break;
  }
  return {500, "process " + std::to_string(pid) + " cannot be watched"};
}

void QuiboWatch::Watch() {
  std::vector<int> watched;
  // The grace runs from construction, so a watch given nothing ends after grace.
  Clock::time_point emptySince = Clock::now();
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (ending_) break;
      watched.insert(watched.end(), added_.begin(), added_.end());
      added_.clear();
    }
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (const int fd : watched) fds.push_back({fd, POLLIN, 0});
    int timeoutMs = -1;
    if (watched.empty()) {
      const auto left = grace_ - (Clock::now() - emptySince);
      if (left <= Clock::duration::zero()) {
        lastGone_();
        break;
      }
      // With a grace of 5000 ms and 1200 ms passed, poll waits 3800 ms, rounded up so it wakes no
      // earlier.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // Any poll error other than EINTR ends the thread without calling lastGone_.
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
    std::uint64_t count = 0;
    // The eventfd is nonblocking, so this drains it and stops once it is empty.
    while (read(wake_, &count, sizeof count) > 0) {
    }
    // A pidfd turns readable when its process has ended.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      close(fds[i].fd);
      std::erase(watched, fds[i].fd);
      if (watched.empty()) emptySince = Clock::now();
    }
  }
  for (const int fd : watched) close(fd);
}

}  // namespace quibo::robot
