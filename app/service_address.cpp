/*
 * Checks a service address the user typed and turns it into a ServiceAddress, or refuses it with a
 * one-line translated reason. CheckServiceAddress takes three forms. The first is unix:PATH for a
 * local socket. The second is an http or https URL, kept as given. The third is a bare
 * host[:port], which becomes an http URL ending in /ajax.php. The latter two go through
 * SplitAuthority to get the host and port. SocketService builds the fixed HTTP address used for a
 * socket, and ShownAddress renders either kind as one short line.
 */
#include "app/service_address.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/platform/translations.h"
#include "text/ascii.h"
#include "text/control_escapes.h"

namespace quibo {
namespace {

CheckedAddress Refused(std::string problem) {
  return {std::nullopt, std::move(problem)};
}

// "host", "host:port", "[v6]" or "[v6]:port" into `out`; the problem, if any.
std::string SplitAuthority(std::string_view authority, ServiceAddress& out) {
  // rfind takes the last '@', so a password that holds '@' still stays out of the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);  // user:password@ is the URL's own business
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Filled(Tr("quibo", "%1 lacks its ']'"), {QuotedForMessage(authority)});
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) {
      port = after.substr(1);
    } else if (!after.empty()) {
      return Filled(Tr("quibo", "%1 follows the host"), {QuotedForMessage(after)});
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Tr("quibo", "the address names no host");
  if (host.find_first_of(" \t") != std::string_view::npos)
    return Tr("quibo", "the host holds a space");
  out.host = std::string(host);
  // The default port depends on out.scheme, so the caller must set the scheme before calling.
  out.port = out.scheme == "https" ? 443 : 80;
  if (port) {
    // Allowing at most five digits keeps atoi in range. An empty port, as in "host:", gives 0 and
    // so gets the same refusal as "0" or "70000".
    const bool digits =
        !port->empty() && port->size() <= 5 &&
        std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
    const int number = digits ? std::atoi(std::string(*port).c_str()) : 0;
    if (number < 1 || number > 65535) {
      return Filled(Tr("quibo", "port %1 is not a number from 1 to 65535"),
                    {QuotedForMessage(*port)});
    }
    out.port = number;
  }
  return {};
}

constexpr std::string_view kSocketPrefix = "unix:";

CheckedAddress CheckSocketAddress(std::string_view path) {
  if (path.empty()) return Refused(Tr("quibo", "unix: names no socket (unix:PATH)"));
  if (!path.starts_with('/')) {
    return Refused(
        Filled(Tr("quibo", "the socket path %1 does not start with /"), {QuotedForMessage(path)}));
  }
  if (path.size() > kMaxSocketPathBytes) {
    return Refused(Filled(Tr("quibo", "the socket path is longer than %1 bytes"),
                          {std::to_string(kMaxSocketPathBytes)}));
  }
  return {SocketService(std::string(path)), ""};
}

}  // namespace

std::string ShownAddress(const ServiceAddress& service) {
  if (!service.socketPath.empty()) return std::string(kSocketPrefix) + service.socketPath;
  return service.host + ":" + std::to_string(service.port);
}

ServiceAddress SocketService(const std::string& path) {
  // The Host line a robot on a socket gets: a name every HTTP server takes.
  return {.url = "http://localhost/ajax.php",
          .scheme = "http",
          .host = "localhost",
          .port = 80,
          .socketPath = path};
}

CheckedAddress CheckServiceAddress(std::string_view text) {
  if (text.empty()) return Refused(Tr("quibo", "the address is empty"));
  if (HasAsciiControlBytes(text))
    return Refused(Filled(Tr("quibo", "%1 holds control bytes"), {QuotedForMessage(text)}));
  // This is checked before the URL forms, so a socket path is taken here rather than refused by
  // the bare-host rule against '/'.
  if (text.starts_with(kSocketPrefix)) return CheckSocketAddress(text.substr(kSocketPrefix.size()));
  ServiceAddress out;
  std::string_view authority;
  if (const auto at = text.find("://"); at != std::string_view::npos) {
    for (const char c : text.substr(0, at)) out.scheme += AsciiToLower(c);
    if (out.scheme != "http" && out.scheme != "https") {
      return Refused(Filled(Tr("quibo", "the scheme %1 is not http or https"),
                            {QuotedForMessage(text.substr(0, at))}));
    }
    const std::string_view rest = text.substr(at + 3);
    // The authority ends at the first '/', '?' or '#'; with none of them, it runs to the end of
    // the text.
    authority = rest.substr(0, rest.find_first_of("/?#"));
    out.url = std::string(text);
  } else {
    out.scheme = "http";
    // Any '/', '?', '#' or '@' in a bare address is refused, so the appended /ajax.php is its only
    // path.
    if (text.find_first_of("/?#@") != std::string_view::npos) {
      return Refused(Filled(
          Tr("quibo", "%1 is neither host[:port], an http:// or https:// URL, nor unix:PATH"),
          {QuotedForMessage(text)}));
    }
    authority = text;
    out.url = "http://" + std::string(text) + "/ajax.php";
  }
  if (std::string problem = SplitAuthority(authority, out); !problem.empty()) {
    return Refused(std::move(problem));
  }
  return {std::move(out), ""};
}

}  // namespace quibo
