// Where the robot keeps its conversations when not in its own memory: a
// Redis server, as the --store option and the store= key name it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quibo::robot {

struct StoreAddress {
  std::string host;        // empty for a unix socket
  int port = 6379;         // with a host
  std::string socketPath;  // with no host
  int database = 0;        // SELECTed after connecting, when not 0
};

// The store a --store value names, or the problem in words:
//   "redis://HOST[:PORT][/DB]"  (an IPv6 host in brackets; PORT 6379 unless given)
//   "unix:PATH[?db=N]"
//   "memory"                    (the robot's own memory: no StoreAddress)
// A password is never taken from here (other users can read a command line).
struct StoreChoice {
  std::optional<StoreAddress> address;  // nothing: the robot's memory
  std::string problem;                  // empty when the value was good
};
[[nodiscard]] StoreChoice ParseStoreAddress(std::string_view value);

// The address as --store would take it, for the log:
// "redis://127.0.0.1:6379/2", "unix:/run/redis/redis.sock".
[[nodiscard]] std::string StoreAddressText(const StoreAddress& address);

}  // namespace quibo::robot
