// Where the robot listens: the address given on its command line, the
// listening socket made for it, and the descriptors its connections may use.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace quibo::robot {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7780";

struct ListenAddress {
  std::string host;             // a name or an address; an IPv6 address may be in brackets
  int port = 0;                 // 0: any free port
  std::string socketPath = {};  // not empty: a unix-domain socket there, and no host or port
};

// "HOST:PORT" with a port of 0..65535 in decimal digits, or "unix:PATH" with
// a path that fits a unix socket's address; nothing when malformed.
// ParseListenAddress("127.0.0.1:0") == ListenAddress{"127.0.0.1", 0};
// ParseListenAddress("unix:/run/r.sock") == ListenAddress{"", 0, "/run/r.sock"};
// "127.0.0.1:-1" and "127.0.0.1:+80" are malformed.
[[nodiscard]] std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The address as --listen takes it: "127.0.0.1:7780", "unix:/run/r.sock".
[[nodiscard]] std::string ListenAddressText(const ListenAddress& address);

// The name of a unix socket a robot listens on, claimed by a lock beside it
// (PATH.lock) for as long as this lives; on destruction the name is removed,
// if it is still this robot's socket, and the lock let go.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(std::string path, dev_t device, ino_t inode, int lockFd);
  ~SocketFile();
  SocketFile(SocketFile&& other) noexcept;
  SocketFile& operator=(SocketFile&& other) noexcept;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  void Release();

  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int lockFd_ = -1;
};

struct ListeningSocket {
  int fd = -1;               // non-blocking, close-on-exec; -1 on failure
  int port = -1;             // the port it listens on; 0 for a unix socket; -1 on failure
  int error = 0;             // errno of the failure when known
  bool loopbackOnly = true;  // false when other machines can reach the port
  SocketFile file = {};      // a unix socket's name, removed when this ends
};

// A socket bound to `address` and listening with room for `backlog`
// connections not yet accepted. A restart may take over a port left in
// TIME_WAIT, but no second robot can share a port one is listening on.
// A unix socket is made with mode 0600. A socket already at its path is
// replaced only when nothing answers on it (a robot that was killed left it);
// one that answers fails with EADDRINUSE, any other kind of file with EEXIST.
[[nodiscard]] ListeningSocket OpenListeningSocket(const ListenAddress& address, int backlog);

// "ip:port" of a socket address, for the log; "unix" for a unix socket's
// client; "?:0" for a family the robot does not listen on.
[[nodiscard]] std::string AddressText(const sockaddr* address);

// The address a connected socket came in on, as a Host header names it
// ("192.0.2.7", "[2001:db8::1]"; an IPv4 client of an IPv6 socket by its
// IPv4 address); empty when it has none.
[[nodiscard]] std::string LocalAddressText(int fd);

// The open-file limit raised as far as the system allows; the new limit.
int RaiseOpenFileLimit();

}  // namespace quibo::robot
