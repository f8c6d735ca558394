// Who listens at a TCP port of this machine. A loopback port is open to every
// user of the machine: before quibo sends a user's messages to a local
// service it did not get from the user, it makes sure the program listening
// there is the user's own. The kernel's socket tables (/proc/net/tcp and
// tcp6) name the owner of every listening socket.
#pragma once

#include <sys/types.h>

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

}  // namespace quibo
