#include "robot/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "text/ascii.h"

namespace quibo::robot {
namespace {

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
  }
  return false;
}

int PortOf(const sockaddr* address) {
  return ntohs(address->sa_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in*>(address)->sin_port
                   : reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

// Binds and listens on one of the addresses a name resolves to.
ListeningSocket ListenOn(const addrinfo& a, int backlog) {
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return {.error = errno};
  // SO_REUSEADDR alone: a restart may take over a port left in TIME_WAIT,
  // but a second robot may not share a port that one is listening on.
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, a.ai_addr, a.ai_addrlen) != 0 || listen(fd, backlog) != 0) {
    const int error = errno;
    close(fd);
    return {.error = error};
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  const auto* local = reinterpret_cast<const sockaddr*>(&bound);
  return {fd, PortOf(local), 0, IsLoopback(local)};
}

constexpr std::string_view kUnixPrefix = "unix:";

// The address of the unix socket at `path` (which fits: ParseListenAddress saw to it).
sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// 0 when nothing answers on the socket at `path` (or nothing is there), so
// that its name may be taken; EADDRINUSE when something does, or the errno
// that keeps us from telling.
int ProbeOldSocket(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISSOCK(info.st_mode)) return EEXIST;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return errno;
  const sockaddr_un address = UnixAddress(path);
  const int connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = connected == 0 ? 0 : errno;
  close(probe);
  // A listener whose queue is full still answers, later.
  if (connected == 0 || error == EAGAIN) return EADDRINUSE;
  if (error == ECONNREFUSED) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  return error == ENOENT ? 0 : error;
}

// The lock beside `path` that makes its name this process's; -1 (errno set,
// EADDRINUSE when another process holds it) when it cannot be had.
int ClaimSocketName(const std::string& path) {
  const int fd =
      open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno == EWOULDBLOCK ? EADDRINUSE : errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Listens on a unix socket at `path`, made with mode 0600. Two robots told
// the same path at once are kept apart by the lock: the second is refused
// as for a busy port, and never removes the first one's socket.
ListeningSocket ListenOnPath(const std::string& path, int backlog) {
  const int lock = ClaimSocketName(path);
  if (lock < 0) return {.error = errno};
  auto fail = [lock](int error, int fd = -1) {
    if (fd >= 0) close(fd);
    close(lock);
    return ListeningSocket{.error = error};
  };
  if (const int error = ProbeOldSocket(path); error != 0) return fail(error);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  const sockaddr_un address = UnixAddress(path);
  // The socket file takes its mode from the umask at bind: only this user
  // may connect, from the moment it exists.
  const mode_t umaskBefore = umask(S_IRWXG | S_IRWXO | S_IXUSR);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(umaskBefore);
  if (bound != 0) return fail(bindError, fd);
  struct stat info {};
  if (listen(fd, backlog) != 0 || lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    unlink(path.c_str());
    return fail(error, fd);
  }
  return {fd, 0, 0, true, SocketFile(path, info.st_dev, info.st_ino, lock)};
}

}  // namespace

SocketFile::SocketFile(std::string path, dev_t device, ino_t inode, int lockFd)
    : path_(std::move(path)), device_(device), inode_(inode), lockFd_(lockFd) {}

SocketFile::~SocketFile() {
  Release();
}

SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

SocketFile& SocketFile::operator=(SocketFile&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    lockFd_ = std::exchange(other.lockFd_, -1);
  }
  return *this;
}

void SocketFile::Release() {
  if (lockFd_ < 0) return;
  // Only while the lock is held is the name surely still ours to remove.
  struct stat info {};
  if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device_ &&
      info.st_ino == inode_) {
    unlink(path_.c_str());
  }
  close(lockFd_);
  lockFd_ = -1;
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.starts_with(kUnixPrefix)) {
    const std::string_view path = text.substr(kUnixPrefix.size());
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) ||
        HasAsciiControlBytes(path)) {
      return std::nullopt;
    }
    return ListenAddress{{}, 0, std::string(path)};
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port > 65535) return std::nullopt;
  return ListenAddress{std::string(text.substr(0, colon)), port};
}

std::string ListenAddressText(const ListenAddress& address) {
  if (!address.socketPath.empty()) return std::string(kUnixPrefix) + address.socketPath;
  return address.host + ":" + std::to_string(address.port);
}

ListeningSocket OpenListeningSocket(const ListenAddress& address, int backlog) {
  if (!address.socketPath.empty()) return ListenOnPath(address.socketPath, backlog);
  std::string host = address.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return {.error = EADDRNOTAVAIL};
  }
  ListeningSocket result;
  for (const addrinfo* a = found; a != nullptr && result.fd < 0; a = a->ai_next) {
    result = ListenOn(*a, backlog);
  }
  freeaddrinfo(found);
  return result;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else if (address != nullptr && address->sa_family == AF_UNIX) {
    return "unix";
  }
  return std::string(text) + ":" + std::to_string(port);
}

std::string LocalAddressText(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    return text;
  }
  if (local.ss_family != AF_INET6) return {};
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  std::string bracketed(1, '[');
  bracketed.append(text).push_back(']');
  return bracketed;
}

int RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace quibo::robot
