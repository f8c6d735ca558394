// Whom a robot on TCP answers: quibo and the front that an administrator
// put before it, never a web page. A page in the user's browser can send
// the robot a form, and, with its own name rebound to the robot's address,
// read the answers; what gives it away is the Host it names and the Origin
// and Sec-Fetch-Site its browser adds. quibo sends neither of the latter,
// and names the robot by its address or as localhost.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo::robot {

// Whom the robot answers.
struct SiteRules {
  // False on a unix socket: no page can make a browser connect to one, and
  // its clients may name it however they like. Origin and Sec-Fetch-Site
  // are looked at there too: only a browser or a front passing on a
  // browser's request sends them.
  bool checkHost = true;
  int port = 0;                         // the port the robot listens on
  std::vector<std::string> ownNames;    // lower case; "[...]" for IPv6 addresses
  std::vector<std::string> extraHosts;  // --allow-host: "name" (any port) or "name:port"
  std::vector<std::string> origins;     // --allow-origin: "scheme://host[:port]", lower case
};

// The rules of a robot listening on `listenHost` (as --listen names it) and
// `port`: its own names are that host, localhost, 127.0.0.1 and [::1].
[[nodiscard]] SiteRules SiteRulesFor(std::string_view listenHost, int port,
                                     std::vector<std::string> extraHosts,
                                     std::vector<std::string> origins);

// The header lines the rules look at, as a request's head has them.
struct SiteHead {
  int hostLines = 0;
  std::string_view host = {};  // the first Host line's value
  int originLines = 0;
  std::string_view origin = {};
  std::optional<std::string_view> fetchSite = {};  // Sec-Fetch-Site
};

// Why the request is not answered ("Host \"evil.example:7780\" is not this
// robot's"), or nothing when it is for this robot. A Host names the robot
// when its name is one of the robot's own names, with the robot's port or
// none, or an allowed host's; `localAddress` is asked, only when the Host
// is an address that is none of these, for the address the connection came
// in on ("192.0.2.7", "[2001:db8::1]"), which is the robot's own too.
[[nodiscard]] std::optional<std::string> SiteRefusal(
    const SiteHead& head, const SiteRules& rules,
    const std::function<std::string()>& localAddress = {});

// An --allow-host value as the rules keep it ("name" or "name:port", lower
// case), or nothing when it is no host name.
[[nodiscard]] std::optional<std::string> AllowedHostValue(std::string_view value);

// An --allow-origin value as the rules keep it ("https://chat.example.org",
// lower case), or nothing when it is no http or https origin.
[[nodiscard]] std::optional<std::string> AllowedOriginValue(std::string_view value);

}  // namespace quibo::robot
