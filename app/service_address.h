// The chat service's address as a user gives it: "host[:port]" or a whole
// http:// or https:// URL, checked and taken apart.
#pragma once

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
};

// host[:port] → http://host[:port]/ajax.php; a whole http:// or https://
// URL is taken as it is. Nothing, and the problem in words, when bad:
// empty, control bytes, another scheme, no host, a port outside 1–65535.
struct CheckedAddress {
  std::optional<ServiceAddress> address;
  std::string problem;
};
[[nodiscard]] CheckedAddress CheckServiceAddress(std::string_view text);

}  // namespace quibo
