// The chat service's address as a user gives it: "host[:port]", a whole
// http:// or https:// URL, or "unix:PATH" (a unix-domain socket on this
// machine), checked and taken apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/types.h"

namespace quibo {

// Where the chat service is: the URL requests go to and its parts.
struct ServiceAddress {
  Text url;            // "http://127.0.0.1:7780/ajax.php"
  std::string scheme;  // "http" or "https"
  std::string host;    // "127.0.0.1", "localhost", "::1" (no brackets), …
  int port = 0;        // the given port, else the scheme's own (80, 443)
  // unix:PATH: the socket requests go through (the url is then
  // "http://localhost/ajax.php"); empty: TCP to host:port.
  std::string socketPath;
};

// How a message names where it goes: "unix:PATH", else host:port.
[[nodiscard]] std::string ShownAddress(const ServiceAddress& service);

// The longest socket path the system can connect to (the size of a unix
// socket address's path, its ending zero byte left out).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// The service of a unix-domain socket at `path`, unchecked.
[[nodiscard]] ServiceAddress SocketService(const std::string& path);

// host[:port] → http://host[:port]/ajax.php; a whole http:// or https://
// URL is taken as it is; unix:PATH → SocketService(PATH). Nothing, and the
// problem in words, when bad: empty, control bytes, another scheme, no host,
// a port outside 1–65535, a socket path that is not absolute or is too long.
struct CheckedAddress {
  std::optional<ServiceAddress> address;
  std::string problem;
};
[[nodiscard]] CheckedAddress CheckServiceAddress(std::string_view text);

}  // namespace quibo
