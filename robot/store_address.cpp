/*
 * Turns a --store value into a StoreChoice, and a StoreAddress back into text for the log.
 * ParseStoreAddress chooses the form by the value's prefix. It hands the rest of the value to
 * ParseNetworkAddress or ParseSocketAddress, which fill a StoreAddress whose default port and
 * database stand unless the text gives them. WholeNumber checks each number. A refused value
 * yields no address and a problem in words that never repeats the value, so a password written in
 * it does not reach the log. StoreAddressText writes the same forms the parser takes.
 */
#include "robot/store_address.h"

#include <sys/un.h>

#include <charconv>

#include "text/ascii.h"

namespace quibo::robot {
namespace {

// The problem for any value of the wrong shape; it names the accepted forms but not the value
// given.
constexpr const char* kStoreForms =
    "--store needs redis://HOST:PORT[/DB], unix:PATH[?db=N] or memory, e.g. "
    "unix:/run/redis/redis.sock";

// A whole decimal number within [least, most]; nothing otherwise.
std::optional<int> WholeNumber(std::string_view text, int least, int most) {
  int value = 0;
  // from_chars takes no spaces and no leading '+', and reports overflow as an error. end must
  // reach the text's end, so "63x9" is refused rather than read as 63, and "-1" parses but falls
  // below least.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

// Letters, digits, '.', '-' and '_' only. A space, '@' or ':' makes the callers refuse the host;
// ':' is let through only inside brackets.
bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// "HOST[:PORT][/DB]" after "redis://".
StoreChoice ParseNetworkAddress(std::string_view rest) {
  StoreAddress address;
  // The database is split off at the first '/' before the host is looked at: "h:6380/2" gives
  // database 2 and leaves "h:6380". The upper bound is 1 << 30.
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view number = rest.substr(slash + 1);  // "redis://h:1/" is database 0
    const auto database = number.empty() ? 0 : WholeNumber(number, 0, 1 << 30);
    if (!database) return {std::nullopt, "--store: the database after / must be a number, e.g. /0"};
    address.database = *database;
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  std::string_view port;
  // Inside brackets the host may hold ':', as an IPv6 host does. After ']' only ":PORT" or nothing
  // may follow, so "[::1]x" and an unclosed "[::1" are refused.
  if (rest.starts_with('[')) {  // [::1]:6379
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return {std::nullopt, kStoreForms};
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return {std::nullopt, kStoreForms};
    if (!after.empty()) port = after.substr(1);
    for (char c : host) {
      if (!IsHostCharacter(c) && c != ':') return {std::nullopt, kStoreForms};
    }
  } else {
    // rfind takes the last colon, so "h:1:2" leaves the host "h:1", whose ':' the loop below
    // refuses.
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostCharacter(c)) return {std::nullopt, kStoreForms};
    }
  }
  if (host.empty()) return {std::nullopt, kStoreForms};
  // A port is parsed when text follows the colon or the text ends in ':'. This makes "h:" fail as
  // an empty port instead of falling back to 6379. With no colon at all the default port stays.
  if (!port.empty() || rest.ends_with(':')) {
    const auto number = WholeNumber(port, 1, 65535);
    if (!number) return {std::nullopt, "--store: the port must be a number, 1 to 65535"};
    address.port = *number;
  }
  address.host = std::string(host);
  return {std::move(address), {}};
}

// "PATH[?db=N]" after "unix:".
StoreChoice ParseSocketAddress(std::string_view rest) {
  StoreAddress address;
  if (const size_t query = rest.find('?'); query != std::string_view::npos) {
    const std::string_view parameter = rest.substr(query + 1);
    const auto database =
        parameter.starts_with("db=") ? WholeNumber(parameter.substr(3), 0, 1 << 30) : std::nullopt;
    if (!database) return {std::nullopt, "--store: after the socket's path only ?db=N may follow"};
    address.database = *database;
    rest = rest.substr(0, query);
  }
  if (rest.empty()) return {std::nullopt, kStoreForms};
  // The path must leave room for the terminating NUL in sun_path, hence >= here and the size minus
  // 1 in the message.
  if (rest.size() >= sizeof(sockaddr_un::sun_path)) {
    return {std::nullopt,
            "--store: the socket's path is longer than a unix socket's path may be (" +
                std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)"};
  }
  // Control bytes, such as the newline in "r\n.sock", are refused, so the path StoreAddressText
  // writes to the log stays on one line.
  if (HasAsciiControlBytes(rest)) return {std::nullopt, kStoreForms};
  address.socketPath = std::string(rest);
  return {std::move(address), {}};
}

}  // namespace

StoreChoice ParseStoreAddress(std::string_view value) {
  // memory is the empty StoreChoice: no address and no problem.
  if (value == "memory") return {};
  if (value.starts_with("redis://")) {
    const std::string_view rest = value.substr(8);
    // Any '@' before the first '/' marks user info such as ":secret@h". The refusal does not echo
    // it.
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
      return {std::nullopt,
              "--store takes no password, since other users can read a command line; set "
              "QUIBO_STORE_PASSWORD instead"};
    }
    return ParseNetworkAddress(rest);
  }
  if (value.starts_with("rediss://")) {
    return {std::nullopt,
            "--store: TLS to Redis (rediss://) is not supported; use redis:// "
            "on a private network or a unix socket"};
  }
  if (value.starts_with("unix:")) return ParseSocketAddress(value.substr(5));
  return {std::nullopt, kStoreForms};
}

std::string StoreAddressText(const StoreAddress& address) {
  std::string text;
  if (address.host.empty()) {
    text.append("unix:").append(address.socketPath);
    if (address.database != 0) text.append("?db=").append(std::to_string(address.database));
    return text;
  }
  // Only a bracketed IPv6 host can hold ':' after parsing, so such a host is put back in brackets.
  const bool ipv6 = address.host.find(':') != std::string::npos;
  text.append("redis://");
  text.append(ipv6 ? "[" : "").append(address.host).append(ipv6 ? "]" : "");
  text.append(":").append(std::to_string(address.port));
  if (address.database != 0) text.append("/").append(std::to_string(address.database));
  return text;
}

}  // namespace quibo::robot
