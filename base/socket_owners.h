// Who listens at a TCP port or a unix-domain socket of this machine. A loopback port is open to
// every user of the machine: before quibo sends a user's messages to a local service it did not get
// from the user, it makes sure the program listening there is the user's own, and the robot makes
// sure an engine it found is no other person's. The kernel's socket tables (/proc/net/tcp and tcp6)
// name the owner of every listening socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo {

// The owners (user ids) of the sockets listening at `port` that a connection
// to `host` (a name or an address) could reach: those bound to one of the
// host's addresses, or to every address. Empty when nothing listens there.
[[nodiscard]] std::vector<uid_t> ListenerOwners(const std::string& host, int port);

// The same, read from the text of a /proc/net/tcp (`ipv6` false) or tcp6 table.
[[nodiscard]] std::vector<uid_t> ListenerOwnersIn(std::string_view table, bool ipv6,
                                                  const std::vector<std::string>& addresses,
                                                  int port);

// A listening socket as the kernel's table gives it: its owner and its inode.
struct Listener {
  uid_t owner = 0;
  ino_t inode = 0;
};

// The listening sockets at `port` that a connection to `host` could reach.
[[nodiscard]] std::vector<Listener> ListenersAt(const std::string& host, int port);

// The same, read from the text of a /proc/net/tcp or tcp6 table.
[[nodiscard]] std::vector<Listener> ListenersIn(std::string_view table, bool ipv6,
                                                const std::vector<std::string>& addresses,
                                                int port);

// The processes of this user that hold the socket of `inode` open.
[[nodiscard]] std::vector<pid_t> OwnProcessesHoldingSocket(ino_t inode);

// Whether process `pid` is this user's and runs a program named quibo-robot:
// the one kind of listener quibo asks to serve it (attach).
[[nodiscard]] bool IsOwnRobotProcess(pid_t pid);

// The process at the other end of a connected unix-domain socket, and its
// user; nothing when the system does not say.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
[[nodiscard]] std::optional<Peer> PeerOfUnixSocket(int fd);

}  // namespace quibo
