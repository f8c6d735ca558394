// A child process for tests and benchmarks, its stdin on /dev/null and its
// stdout and stderr together in one of two places:
// - a pipe (the default), drained line by line by a reader thread as the
//   lines come, so a child that logs a line per request never blocks on a
//   full pipe, and the caller waits for the lines it wants until a deadline;
// - a file (ChildOptions::outputFile), with no thread of ours reading it,
//   where a reader would disturb what a benchmark measures.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quibo::test {

struct ChildOptions {
  // Empty: the output goes to a pipe read by this object. Otherwise it is
  // appended to this file (made when missing) and read only when asked.
  std::filesystem::path outputFile;
  // Empty: stderr goes where stdout goes. Otherwise stderr alone is appended
  // to this file (made when missing).
  std::filesystem::path errorFile = {};
  // Changes to the inherited environment, in order: a name with a value is
  // set to it, a name without one is removed.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
  // What the owner's end does to a child still running: sends `stopSignal`,
  // waits up to `stopPatience`, then kills it.
  int stopSignal = SIGKILL;
  std::chrono::seconds stopPatience{10};
};

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with the given arguments; the environment is
  // inherited, with the options' changes.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ~ChildProcess();  // a child still running is stopped as `options.stopSignal` says
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool Started() const { return pid_ > 0 || exitStatus_.has_value(); }
  // The child's process id while it has not been waited for; -1 after.
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // Whether the child is still running; one that ended is waited for here.
  [[nodiscard]] bool Running();

  // The next output line (stdout or stderr, after the lines earlier calls
  // returned or passed over) for which `wanted` holds; nothing when the
  // output ends or time runs out first. With an output file, the file is
  // read as it grows, and the output ends with the child.
  [[nodiscard]] std::optional<std::string> WaitForLine(
      const std::function<bool(const std::string&)>& wanted, std::chrono::seconds patience);

  // The exit code once the child ends within `patience` (its output read to
  // the end); nothing when it does not end or is killed by a signal. Once
  // the child has ended, every call gives the same answer.
  [[nodiscard]] std::optional<int> WaitForExit(std::chrono::seconds patience);

  // Sends `options.stopSignal` to a child still running, waits up to
  // `patience` and kills it if it is still there; the exit code, or nothing
  // when it was killed or ended by a signal.
  std::optional<int> Stop(std::chrono::seconds patience);

  // Sends `signal` to a child still running; false when there is none.
  bool Signal(int signal);

  // Known once the child has been seen to end: its peak resident set in KiB,
  // and the signal that ended it (0 when it exited).
  [[nodiscard]] long PeakRssKib() const { return peakRssKib_; }
  [[nodiscard]] int EndingSignal() const;

  // The output file, or empty when the output goes to the pipe.
  [[nodiscard]] const std::filesystem::path& OutputFile() const { return options_.outputFile; }

  // Everything read so far (with an output file: the file), for failure messages.
  [[nodiscard]] std::string Transcript() const;

 private:
  bool Reap(int waitOptions);
  bool ReapBefore(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::optional<int> ExitCode() const;
  void ReadPipe(int fd);
  void ReadNewFileLines();
  bool WaitForChange(std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point deadline);

  ChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;  // as waitpid gave it, once the child ended
  long peakRssKib_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t nextLine_ = 0;
  std::string seen_;
  std::string pending_;          // the start of a line whose end has not come
  std::uintmax_t fileRead_ = 0;  // how far the output file has been read
  bool ended_ = false;           // the output is closed
};

}  // namespace quibo::test
