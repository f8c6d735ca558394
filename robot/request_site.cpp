/*
 * Decides whether a request that came over TCP is meant for this robot, judging its Host, Origin
 * and Sec-Fetch-Site against SiteRules. It also puts --allow-host and --allow-origin values into
 * the form the rules keep. SplitHost parses a Host value into a name and an optional port, and
 * NamesThisRobot matches that against the allowed hosts, the robot's own names and the
 * connection's local address. SiteRefusal checks the Host, then the Origin, then Sec-Fetch-Site,
 * and returns the first reason to refuse. Every name comparison ignores ASCII case.
 */
#include "robot/request_site.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"

namespace quibo::robot {
namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiToLower);
  return out;
}

struct HostAndPort {
  std::string_view name;  // "[...]" kept around an IPv6 address
  std::optional<int> port;
};

// "name", "name:port", "[v6]", "[v6]:port"; nothing when malformed (an
// IPv6 address outside brackets, a port that is no number).
std::optional<HostAndPort> SplitHost(std::string_view host) {
  size_t nameEnd = 0;
  // A bracketed IPv6 name runs through its ']', so "[::1]:7780" splits into "[::1]" and ":7780".
  if (host.starts_with('[')) {
    nameEnd = host.find(']');
    if (nameEnd == std::string_view::npos) return std::nullopt;
    ++nameEnd;
  } else {
    // With no colon, find gives npos and min turns it into the whole value.
    nameEnd = std::min(host.find(':'), host.size());
  }
  HostAndPort out{host.substr(0, nameEnd), std::nullopt};
  const std::string_view rest = host.substr(nameEnd);
  if (rest.empty()) return out;
  // After the name there may only be a colon with one to five characters, for example ":7780".
  if (!rest.starts_with(':') || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  int port = 0;
  const auto [end, error] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
  // from_chars accepts a leading minus, so the first character must be a digit, which refuses
  // ":-1"; the end check refuses trailing text, as in ":7780x".
  if (error != std::errc() || end != rest.data() + rest.size() || port > 65535 ||
      !IsDecimalDigit(rest[1])) {
    return std::nullopt;
  }
  out.port = port;
  return out;
}

bool IsAllowed(const std::vector<std::string>& allowed, std::string_view value) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return EqualsIgnoringAsciiCase(a, value); });
}

// Whether `host` names this robot.
bool NamesThisRobot(std::string_view host, const SiteRules& rules,
                    const std::function<std::string()>& localAddress) {
  const std::optional<HostAndPort> split = SplitHost(host);
  if (!split || split->name.empty()) return false;
  // An allowed host may be a bare name, which matches any port, or a full "name:port", so both
  // forms are tried, and this happens before the port check.
  if (IsAllowed(rules.extraHosts, split->name) || IsAllowed(rules.extraHosts, host)) return true;
  // One of the robot's own names with another port is refused; a Host with no port passes on to
  // the name check.
  if (split->port && *split->port != rules.port) return false;
  if (IsAllowed(rules.ownNames, split->name)) return true;
  // An address literal cannot be rebound: one the connection came in on is
  // the robot's (a robot listening on all addresses has many).
  const bool literal = split->name.starts_with('[') || IsDecimalDigit(split->name.front());
  return literal && localAddress && EqualsIgnoringAsciiCase(localAddress(), split->name);
}

std::string Quoted(std::string_view value) {
  std::string quoted(1, '"');
  // The value is cut to 200 bytes so that a refusal line stays short, whatever the client sent.
  quoted.append(value.substr(0, 200)).push_back('"');
  return quoted;
}

}  // namespace

SiteRules SiteRulesFor(std::string_view listenHost, int port, std::vector<std::string> extraHosts,
                       std::vector<std::string> origins) {
  SiteRules rules;
  rules.port = port;
  rules.ownNames = {"localhost", "127.0.0.1", "[::1]"};
  std::string own = Lowered(listenHost);
  // "--listen ::1:7780" listens where "Host: [::1]:7780" names.
  if (own.find(':') != std::string::npos && !own.starts_with('[')) {
    own.insert(own.begin(), '[');
    own.push_back(']');
  }
  if (!own.empty() && !IsAllowed(rules.ownNames, own)) rules.ownNames.push_back(std::move(own));
  rules.extraHosts = std::move(extraHosts);
  rules.origins = std::move(origins);
  return rules;
}

std::optional<std::string> SiteRefusal(const SiteHead& head, const SiteRules& rules,
                                       const std::function<std::string()>& localAddress) {
  if (rules.checkHost) {
    if (head.hostLines == 0) return "refused: no Host header";
    if (head.hostLines > 1) return "refused: more than one Host header";
    if (!NamesThisRobot(head.host, rules, localAddress)) {
      return "refused: Host " + Quoted(head.host) + " is not this robot's (see --allow-host)";
    }
  }
  if (head.originLines > 1) return "refused: more than one Origin header";
  // The Origin must equal one of the allowed origins, ignoring ASCII case; the path of the check
  // does not depend on checkHost.
  const bool allowedOrigin = head.originLines == 1 && IsAllowed(rules.origins, head.origin);
  if (head.originLines == 1 && !allowedOrigin) {
    return "refused: Origin " + Quoted(head.origin) + " is not allowed (see --allow-origin)";
  }
  // "none" (an address typed by the user) and "same-origin" pass; any other value, such as
  // "cross-site", needs an allowed Origin as well.
  if (head.fetchSite && *head.fetchSite != "none" && *head.fetchSite != "same-origin" &&
      !allowedOrigin) {
    return "refused: Sec-Fetch-Site " + Quoted(*head.fetchSite) + " without an allowed Origin";
  }
  return std::nullopt;
}

std::optional<std::string> AllowedHostValue(std::string_view value) {
  const std::optional<HostAndPort> split = SplitHost(value);
  // A blank, '/', '@' or '\' means a path or user part, not a host, so such values are refused.
  if (!split || split->name.empty() || HasAsciiControlBytes(value) ||
      value.find_first_of(" /@\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return Lowered(value);
}

std::optional<std::string> AllowedOriginValue(std::string_view value) {
  std::string_view rest = value;
  if (StartsWithIgnoringAsciiCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWithIgnoringAsciiCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  if (!AllowedHostValue(rest)) return std::nullopt;
  return Lowered(value);
}

}  // namespace quibo::robot
