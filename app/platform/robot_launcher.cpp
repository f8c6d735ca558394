#include "app/platform/robot_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "text/ascii.h"

namespace quibo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadyLine[] = "quibo-robot: listening on ";
constexpr auto kReadyPatience = std::chrono::seconds(5);
constexpr auto kStopPatience = std::chrono::seconds(3);

pid_t startedRobot = -1;  // set and read on the main thread only

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Copies every line still to come on `fd` to our stderr, until it closes.
void ForwardLines(int fd) {
  std::thread([fd] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(got), stderr);
    }
    close(fd);
  }).detach();
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void BecomeRobot(pid_t parent, int errorFd, char* const* argv) {
  // SIGTERM when quibo's main thread ends, whether it exits, is killed or
  // crashes; a parent that died before this line is caught just below.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Both outputs to quibo, which passes them on: nothing keeps quibo's own
  // output open after quibo has ended.
  dup2(errorFd, STDOUT_FILENO);
  dup2(errorFd, STDERR_FILENO);
  close(errorFd);
  execv(argv[0], argv);
  _exit(127);
}

enum class Readiness { kReady, kEnded, kTooLate };

// Reads the robot's output up to its readiness line, passing earlier lines
// on, until the output ends or `deadline` passes.
Readiness AwaitReadyLine(int fd, Clock::time_point deadline) {
  std::string pending;
  char buffer[1024];
  while (true) {
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      std::fputs(line.c_str(), stderr);
      if (line.starts_with(kReadyLine)) {
        if (!pending.empty()) std::fputs(pending.c_str(), stderr);
        return Readiness::kReady;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Readiness::kTooLate;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Readiness::kTooLate;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!pending.empty()) std::fputs(pending.c_str(), stderr);
      return Readiness::kEnded;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoringAsciiCase(host, "localhost") || host == "::1") return true;
  in_addr address{};
  return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

bool SomethingAccepts(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool accepted = false;
  for (addrinfo* a = found; a != nullptr && !accepted; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    accepted = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return accepted;
}

std::optional<std::string> FindRobotProgram(const std::string& programDir) {
  for (const std::string& candidate :
       {programDir + "/quibo-robot", programDir + "/../libexec/quibo/quibo-robot"}) {
    if (IsExecutableFile(candidate)) {
      std::error_code ignored;
      const auto clean = std::filesystem::weakly_canonical(candidate, ignored);
      return clean.empty() ? candidate : clean.string();
    }
  }
  return std::nullopt;
}

std::string OwnProgramDir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

RobotStart StartRobot(const std::string& program, const std::string& listen,
                      std::chrono::milliseconds patience) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, false, std::strerror(errno)};
  std::string programCopy = program, option = "--listen", listenCopy = listen;
  char* const argv[] = {programCopy.data(), option.data(), listenCopy.data(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) BecomeRobot(parent, fds[1], argv);
  const int forkError = errno;
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {-1, false, std::strerror(forkError)};
  }
  const Readiness readiness = AwaitReadyLine(fds[0], Clock::now() + patience);
  if (readiness == Readiness::kEnded) {
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string how = WIFEXITED(status)
                                ? "with exit code " + std::to_string(WEXITSTATUS(status))
                                : "by signal " + std::to_string(WTERMSIG(status));
    return {-1, false, "it ended before it was listening, " + how};
  }
  ForwardLines(fds[0]);
  if (readiness == Readiness::kTooLate) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience).count();
    return {pid, false, "it did not say it was listening within " + std::to_string(seconds) + " s"};
  }
  return {pid, true, ""};
}

void StartRobotIfNeeded(const ServiceAddress& service, bool wanted) {
  if (!wanted || service.scheme != "http" || !IsLoopbackHost(service.host)) return;
  if (SomethingAccepts(service.host, service.port)) return;  // a robot of the user's own
  const std::optional<std::string> program = FindRobotProgram(OwnProgramDir());
  if (!program) {
    std::fprintf(stderr, "quibo: nothing answers at %s:%d and quibo-robot is not installed\n",
                 service.host.c_str(), service.port);
    return;
  }
  const std::string listen = service.host + ":" + std::to_string(service.port);
  const RobotStart start = StartRobot(*program, listen, kReadyPatience);
  if (start.pid < 0) {
    std::fprintf(stderr, "quibo: cannot start %s: %s\n", program->c_str(), start.problem.c_str());
    return;
  }
  startedRobot = start.pid;
  if (start.ready) {
    std::fprintf(stderr, "quibo: started quibo-robot (pid %d) for %s\n", start.pid, listen.c_str());
  } else {
    std::fprintf(stderr, "quibo: quibo-robot (pid %d): %s\n", start.pid, start.problem.c_str());
  }
}

void StopStartedRobot() {
  if (startedRobot <= 0) return;
  const pid_t robot = std::exchange(startedRobot, -1);
  kill(robot, SIGTERM);
  kill(robot, SIGCONT);  // a stopped robot handles its SIGTERM too
  const auto deadline = Clock::now() + kStopPatience;
  while (waitpid(robot, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(robot, SIGKILL);
      waitpid(robot, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quibo
