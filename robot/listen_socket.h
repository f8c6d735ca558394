// Where the robot listens: the address given on its command line, the
// listening socket made for it, and the descriptors its connections may use.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace quibo::robot {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7780";

struct ListenAddress {
  std::string host;  // a name or an address; an IPv6 address may be in brackets
  int port = 0;      // 0: any free port
};

// "HOST:PORT" with a port of 0..65535 in decimal digits; nothing when
// malformed. ParseListenAddress("127.0.0.1:0") == ListenAddress{"127.0.0.1", 0};
// "127.0.0.1:-1" and "127.0.0.1:+80" are malformed.
[[nodiscard]] std::optional<ListenAddress> ParseListenAddress(std::string_view text);

struct ListeningSocket {
  int fd = -1;               // non-blocking, close-on-exec; -1 on failure
  int port = -1;             // the port it listens on; -1 on failure
  int error = 0;             // errno of the failure when known
  bool loopbackOnly = true;  // false when other machines can reach the port
};

// A socket bound to `address` and listening with room for `backlog`
// connections not yet accepted. A restart may take over a port left in
// TIME_WAIT, but no second robot can share a port one is listening on.
[[nodiscard]] ListeningSocket OpenListeningSocket(const ListenAddress& address, int backlog);

// "ip:port" of a socket address, for the log; "?:0" for a family the robot
// does not listen on.
[[nodiscard]] std::string AddressText(const sockaddr* address);

// The open-file limit raised as far as the system allows; the new limit.
int RaiseOpenFileLimit();

}  // namespace quibo::robot
