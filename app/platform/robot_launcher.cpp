#include "app/platform/robot_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

#include "app/platform/robot_socket.h"
#include "app/platform/secret_service.h"
#include "app/platform/translations.h"
#include "base/mutex.h"
#include "base/socket_owners.h"
#include "text/ascii.h"
#include "text/control_escapes.h"

namespace quibo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadyLine[] = "quibo-robot: listening on ";
constexpr auto kReadyPatience = std::chrono::seconds(5);
constexpr auto kStopPatience = std::chrono::seconds(3);
// The Secret Service's answer is awaited no longer than this before the
// robot starts without the key: the window waits for the robot.
constexpr auto kKeyPatience = std::chrono::milliseconds(2000);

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
[[noreturn]] void BecomeRobot(int errorFd, int keyFd, char* const* argv) {
  // A session of its own: the robot may serve other quibo windows after this
  // one has gone, so a Ctrl+C or a hang-up meant for this one is not its.
  setsid();
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) dup2(nothing, STDIN_FILENO);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Both outputs to quibo, which passes them on: nothing keeps quibo's own
  // output open after quibo has ended.
  dup2(errorFd, STDOUT_FILENO);
  dup2(errorFd, STDERR_FILENO);
  close(errorFd);
  // The key's pipe is the one descriptor the robot inherits on purpose.
  if (keyFd >= 0) fcntl(keyFd, F_SETFD, 0);
  execv(argv[0], argv);
  _exit(127);
}

// A pipe holding `key` and nothing more, its writing end closed: the read
// end (close-on-exec, numbered above the standard three), or -1 when the
// key does not fit the pipe or no pipe can be made.
int KeyPipe(const std::string& key) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const ssize_t wrote = write(fds[1], key.data(), key.size());
  close(fds[1]);
  int readEnd = fds[0];
  if (readEnd <= STDERR_FILENO) {
    readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fds[0]);
  }
  if (readEnd >= 0) fcntl(readEnd, F_SETFL, 0);  // the robot reads it as a plain pipe
  if (wrote != static_cast<ssize_t>(key.size()) && readEnd >= 0) {
    close(readEnd);
    return -1;
  }
  return readEnd;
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

int ConnectTo(const ServiceAddress& service) {
  if (!service.socketPath.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (service.socketPath.size() >= sizeof address.sun_path) return -1;
    service.socketPath.copy(address.sun_path, service.socketPath.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(service.host.c_str(), std::to_string(service.port).c_str(), &hints, &found) !=
      0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool SomethingAccepts(const ServiceAddress& service) {
  const int fd = ConnectTo(service);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool SomethingAccepts(const std::string& host, int port) {
  ServiceAddress service;
  service.host = host;
  service.port = port;
  return SomethingAccepts(service);
}

std::vector<uid_t> ListenerOwners(const ServiceAddress& service) {
  if (service.socketPath.empty()) return ListenerOwners(service.host, service.port);
  // A socket's file belongs to whoever made it: the program that listens.
  struct stat info {};
  if (lstat(service.socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return {info.st_uid};
}

bool OwnRobotListens(const ServiceAddress& service) {
  if (service.socketPath.empty()) {
    for (const Listener& listener : ListenersAt(service.host, service.port)) {
      if (listener.owner != geteuid()) continue;
      for (const pid_t pid : OwnProcessesHoldingSocket(listener.inode)) {
        if (IsOwnRobotProcess(pid)) return true;
      }
    }
    return false;
  }
  const int fd = ConnectTo(service);
  if (fd < 0) return false;
  const std::optional<Peer> peer = PeerOfUnixSocket(fd);
  close(fd);
  return peer && peer->uid == geteuid() && IsOwnRobotProcess(peer->pid);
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
                      std::chrono::milliseconds patience, const RobotEngine& engine) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, false, std::strerror(errno)};
  const int keyFd = engine.key ? KeyPipe(*engine.key) : -1;
  std::vector<std::string> words{program, "--listen", listen, "--watch-quibo",
                                 std::to_string(getpid())};
  if (!engine.url.empty()) words.insert(words.end(), {"--engine", engine.url});
  if (!engine.model.empty()) words.insert(words.end(), {"--model", engine.model});
  if (keyFd >= 0) words.insert(words.end(), {"--engine-key-fd", std::to_string(keyFd)});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) BecomeRobot(fds[1], keyFd, argv.data());
  const int forkError = errno;
  close(fds[1]);
  if (keyFd >= 0) close(keyFd);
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

namespace {

// What start-up learnt of the service, for the exchanges that follow.
struct LocalService {
  Mutex mutex;
  // A socket, or a plain http service on loopback.
  std::optional<ServiceAddress> address QUIBO_GUARDED_BY(mutex);
  bool startable QUIBO_GUARDED_BY(mutex) = false;  // quibo may start the robot there
  bool ownFolder QUIBO_GUARDED_BY(mutex) = false;  // the socket's folder is the user's private one
  bool folderRefused QUIBO_GUARDED_BY(mutex) = false;  // that folder is not private: nothing goes
  // Messages go there only while every listener there is this user's.
  uid_t owner QUIBO_GUARDED_BY(mutex) = 0;
  std::vector<pid_t> started QUIBO_GUARDED_BY(mutex);  // ready: they serve until unused
  std::vector<pid_t> unready QUIBO_GUARDED_BY(mutex);  // never said they were listening
  std::string engine QUIBO_GUARDED_BY(mutex);  // the settings' engine and model, for the robot
  std::string model QUIBO_GUARDED_BY(mutex);
};

LocalService& TheLocalService() {
  static LocalService service;
  return service;
}

// Whether a program of another user than `owner` listens at `service`.
bool OtherUserListens(const ServiceAddress& service, uid_t owner) {
  for (const uid_t listener : ListenerOwners(service)) {
    if (listener != owner) return true;
  }
  return false;
}

// The folder of the user's own socket made private; false, with one line on
// stderr, when it cannot be.
bool PrivateSocketFolder(const ServiceAddress& service) {
  const std::string folder = std::filesystem::path(service.socketPath).parent_path().string();
  const std::string problem = MakePrivateFolder(folder);
  if (problem.empty()) return true;
  std::fputs(Filled(Tr("quibo", "quibo: the robot's folder %1 %2; no robot is started\n"),
                    {EscapeForMessage(folder), EscapeForMessage(problem)})
                 .c_str(),
             stderr);
  return false;
}

// The engine and model for the robot, with the key the Secret Service keeps
// for that engine. No service, or no key there, is no key: a local engine
// needs none, and QUIBO_ENGINE_KEY or the robot's key file may give it. A
// key that is locked there is said in one line; nobody is asked to unlock
// it while the window waits.
RobotEngine EngineForRobot(const std::string& engine, const std::string& model) {
  RobotEngine out{engine, model, std::nullopt};
  if (!engine.starts_with("http://") && !engine.starts_with("https://")) return out;
  FoundKey found = LookUpEngineKey(engine, kKeyPatience);
  if (!found.problem.empty()) std::fputs(("quibo: " + found.problem + "\n").c_str(), stderr);
  out.key = std::move(found.key);
  return out;
}

// Starts the robot at `service`; reports on stderr (one line) what it started
// or why there is no robot.
RobotStart LaunchRobot(const ServiceAddress& service, const std::string& engine,
                       const std::string& model) {
  const std::optional<std::string> program = FindRobotProgram(OwnProgramDir());
  const std::string listen = ShownAddress(service);
  if (!program) {
    std::fputs(
        Filled(Tr("quibo", "quibo: nothing answers at %1 and quibo-robot is not installed\n"),
               {EscapeForMessage(listen)})
            .c_str(),
        stderr);
    return {};
  }
  const RobotStart start =
      StartRobot(*program, listen, kReadyPatience, EngineForRobot(engine, model));
  const std::string shownListen = EscapeForMessage(listen);
  if (start.pid < 0) {
    std::fputs(Filled(Tr("quibo", "quibo: cannot start %1: %2\n"),
                      {EscapeForMessage(*program), start.problem})
                   .c_str(),
               stderr);
  } else if (start.ready) {
    std::fputs(Filled(Tr("quibo", "quibo: started quibo-robot (pid %1) for %2\n"),
                      {std::to_string(start.pid), shownListen})
                   .c_str(),
               stderr);
  } else {
    std::fputs(Filled(Tr("quibo", "quibo: quibo-robot (pid %1): %2\n"),
                      {std::to_string(start.pid), start.problem})
                   .c_str(),
               stderr);
  }
  return start;
}

void Remember(LocalService& local, const RobotStart& start) {
  MutexLock lock(local.mutex);
  if (start.pid > 0) (start.ready ? local.started : local.unready).push_back(start.pid);
}

// Stops `robot` and waits a little for it to go, so that its port is free.
void StopRobot(pid_t robot) {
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

}  // namespace

AttachOutcome AttachToRobot(const ServiceAddress& service, pid_t quibo) {
  const int fd = ConnectTo(service);
  if (fd < 0) return AttachOutcome::kFailed;
  const std::string body = "pid=" + std::to_string(quibo);
  // The Host line a robot on TCP takes as its own, as the chat requests name it.
  const std::string host =
      service.host.find(':') != std::string::npos ? "[" + service.host + "]" : service.host;
  const std::string hostLine =
      service.socketPath.empty() ? host + ":" + std::to_string(service.port) : service.host;
  const std::string request = "POST /attach HTTP/1.0\r\nHost: " + hostLine +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  const timeval patience{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  char status[16] = "";
  const bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
  const ssize_t got = sent ? recv(fd, status, sizeof status - 1, MSG_WAITALL) : -1;
  close(fd);
  if (got < 12) return AttachOutcome::kFailed;
  // "HTTP/1.1 200": a robot started on demand now serves this quibo too; a
  // robot started by hand has no such path and serves until it is stopped.
  return std::string_view(status + 9, 3) == "200" ? AttachOutcome::kAttached
                                                  : AttachOutcome::kNotWatching;
}

void StartRobotIfNeeded(const Settings& settings) {
  const ServiceAddress& service = settings.service;
  const bool socket = !service.socketPath.empty();
  if (!socket && (service.scheme != "http" || !IsLoopbackHost(service.host))) return;
  LocalService& local = TheLocalService();
  // A robot is started only where the user's own belongs: the private socket,
  // or a socket or loopback address the user named. An address the build
  // names is a plain service.
  const bool startable = settings.startRobot && (settings.ownRobot || settings.serviceGiven);
  {
    MutexLock lock(local.mutex);
    local.address = service;
    local.startable = startable;
    local.ownFolder = settings.ownRobot;
    local.folderRefused = false;
    local.owner = geteuid();
    local.engine = settings.engine;
    local.model = settings.model;
  }
  if (settings.ownRobot && !PrivateSocketFolder(service)) {
    // Whatever listens in a folder others may enter is no robot of the
    // user's own.
    MutexLock lock(local.mutex);
    local.startable = false;
    local.folderRefused = true;
    return;
  }
  for (const uid_t listener : ListenerOwners(service)) {
    if (listener == geteuid()) continue;
    if (!settings.serviceGiven) {
      std::fputs(
          Filled(Tr("quibo",
                    "quibo: another user's program listens at %1; no message goes there unless "
                    "you name the service yourself (--service)\n"),
                 {EscapeForMessage(ShownAddress(service))})
              .c_str(),
          stderr);
      return;
    }
    // The user named a service another account runs: messages go there
    // while that account's program is the one listening.
    MutexLock lock(local.mutex);
    local.owner = listener;
    return;
  }
  if (SomethingAccepts(service)) {
    // Only a robot of the user's own is asked to serve this quibo: any other
    // program listening there gets nothing but the user's messages.
    if (settings.startRobot && OwnRobotListens(service)) {
      (void)AttachToRobot(service, getpid());
    }
    return;
  }
  if (startable) Remember(local, LaunchRobot(service, settings.engine, settings.model));
}

bool MaySendToService() {
  LocalService& local = TheLocalService();
  std::optional<ServiceAddress> service;
  uid_t owner = 0;
  {
    MutexLock lock(local.mutex);
    if (!local.address) return true;
    if (local.folderRefused) return false;
    service = local.address;
    owner = local.owner;
  }
  return !OtherUserListens(*service, owner);
}

bool BringBackRobot() {
  LocalService& local = TheLocalService();
  // One exchange at a time brings it back; the others find it back.
  static Mutex bringing;
  MutexLock one(bringing);
  std::optional<ServiceAddress> service;
  bool ownFolder = false;
  std::string engine, model;
  {
    MutexLock lock(local.mutex);
    if (!local.address || !local.startable) return false;
    service = local.address;
    ownFolder = local.ownFolder;
    engine = local.engine;
    model = local.model;
  }
  if (SomethingAccepts(*service)) return true;
  // The session may have cleared its runtime folder meanwhile.
  if (ownFolder && !PrivateSocketFolder(*service)) return false;
  const RobotStart start = LaunchRobot(*service, engine, model);
  Remember(local, start);
  return start.ready;
}

void LetStartedRobotsGo() {
  LocalService& local = TheLocalService();
  MutexLock lock(local.mutex);
  // A robot someone stopped (SIGSTOP) could not see this quibo end.
  for (const pid_t robot : local.started) kill(robot, SIGCONT);
  // One that never got ready serves nobody.
  for (const pid_t robot : local.unready) StopRobot(robot);
  local.unready.clear();
}

}  // namespace quibo
