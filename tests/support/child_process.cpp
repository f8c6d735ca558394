#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

extern char** environ;

namespace quibo::test {
namespace {

using Clock = std::chrono::steady_clock;

// How often a loop without anything to block on looks again; each such loop
// ends as soon as its condition holds.
constexpr auto kLookAgain = std::chrono::milliseconds(10);

// Where the child's stdout and stderr go: the write end of `pipeFds`, or the
// output file; stdin reads nothing.
void RedirectOutput(posix_spawn_file_actions_t& actions, const ChildOptions& options,
                    const int pipeFds[2]) {
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.outputFile.empty()) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (options.errorFile.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, options.errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
}

// This process's environment with `changes` made, as "NAME=value" strings.
std::vector<std::string> ChangedEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// Rounded up, so that a wait for it does not end before it.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : options_(std::move(options)) {
  const bool toPipe = options_.outputFile.empty();
  int fds[2] = {-1, -1};
  if (argv.empty() || (toPipe && pipe2(fds, O_CLOEXEC) != 0)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  RedirectOutput(actions, options_, fds);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = ChangedEnvironment(options_.environment);
  std::vector<char*> env;
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (toPipe) {
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { ReadPipe(fd); });
  }
}

ChildProcess::~ChildProcess() {
  Stop(options_.stopPatience);
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

bool ChildProcess::Reap(int waitOptions) {
  if (pid_ <= 0) return false;
  int status = 0;
  rusage usage{};
  pid_t waited;
  while ((waited = wait4(pid_, &status, waitOptions, &usage)) < 0 && errno == EINTR) {
  }
  if (waited != pid_) return false;
  pid_ = -1;
  exitStatus_ = status;
  peakRssKib_ = usage.ru_maxrss;
  return true;
}

bool ChildProcess::Running() {
  Reap(WNOHANG);
  return pid_ > 0;
}

void ChildProcess::ReadPipe(int fd) {
  char buffer[4096];
  for (;;) {
    // A grandchild may hold the pipe open after the child is gone; the
    // reader stops once the child has been reaped and nothing is waiting.
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, 100);
    if (ready == 0 && !stopping_) continue;
    const ssize_t n = ready > 0 ? read(fd, buffer, sizeof buffer) : ready < 0 ? -1 : 0;
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      if (!pending_.empty()) lines_.push_back(pending_);
      ended_ = true;
      changed_.notify_all();
      break;
    }
    seen_.append(buffer, static_cast<std::size_t>(n));
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  close(fd);
}

void ChildProcess::ReadNewFileLines() {
  std::ifstream in(options_.outputFile, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(fileRead_));
  const std::string more{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fileRead_ += more.size();
  seen_ += more;
  pending_ += more;
  for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
}

bool ChildProcess::WaitForChange(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return false;
  if (!options_.outputFile.empty()) {
    // Nothing tells of a file growing: look again a little later.
    lock.unlock();
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kLookAgain));
    lock.lock();
    return true;
  }
  // The wait is on the system clock (pthread_cond_timedwait), which every
  // ThreadSanitizer runtime knows; older ones do not know the steady-clock
  // wait (pthread_cond_clockwait), and under those it may never time out.
  // Short slices keep a jump of the system clock from stretching the wait.
  const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
  changed_.wait_until(lock, std::chrono::system_clock::now() + slice);
  return true;
}

std::optional<std::string> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& wanted, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  const bool toFile = !options_.outputFile.empty();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (toFile) {
      // Whatever the child wrote before it ended is read once more after.
      const bool ended = !Running();
      ReadNewFileLines();
      if (ended && !ended_) {
        if (!pending_.empty()) lines_.push_back(pending_);
        pending_.clear();
        ended_ = true;
      }
    }
    while (nextLine_ < lines_.size()) {
      const std::string& line = lines_[nextLine_++];
      if (wanted(line)) return line;
    }
    if (ended_ || !WaitForChange(lock, deadline)) return std::nullopt;
  }
}

bool ChildProcess::ReapBefore(Clock::time_point deadline) {
  if (pid_ <= 0) return false;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    while (poll(&ended, 1, MillisecondsUntil(deadline)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return Reap(WNOHANG);
  }
  // Without a pidfd (an old kernel), look again now and then.
  while (!Reap(WNOHANG)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
  return true;
}

std::optional<int> ChildProcess::ExitCode() const {
  if (!exitStatus_ || !WIFEXITED(*exitStatus_)) return std::nullopt;
  return WEXITSTATUS(*exitStatus_);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  if (pid_ > 0 && !ReapBefore(deadline)) return std::nullopt;
  if (reader_.joinable()) {
    // Its last words may still be in the pipe.
    std::unique_lock lock(mutex_);
    while (!ended_ && WaitForChange(lock, deadline)) {
    }
  }
  return ExitCode();
}

std::optional<int> ChildProcess::Stop(std::chrono::seconds patience) {
  if (pid_ > 0 && kill(pid_, options_.stopSignal) == 0 && !ReapBefore(Clock::now() + patience)) {
    kill(pid_, SIGKILL);
    Reap(0);
    return std::nullopt;
  }
  return ExitCode();
}

bool ChildProcess::Signal(int signal) {
  return pid_ > 0 && kill(pid_, signal) == 0;
}

int ChildProcess::EndingSignal() const {
  return exitStatus_ && WIFSIGNALED(*exitStatus_) ? WTERMSIG(*exitStatus_) : 0;
}

std::string ChildProcess::Transcript() const {
  if (!options_.outputFile.empty()) {
    std::ifstream in(options_.outputFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace quibo::test
