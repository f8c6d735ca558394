// The hops of one request: the first, made from the request, and each one a
// followed redirect leads to. Lines that must not reach another origin stay
// behind, and 301, 302 and 303 become a GET as browsers make them.
#pragma once

#include <optional>
#include <string_view>

#include "text/types.h"
#include "web/curl_library.h"
#include "web/http_client.h"

namespace quibo {

// Followed redirects per request, past which it fails.
inline constexpr int kMaxRedirectHops = 20;

// One request on the wire.
struct Hop {
  Text url;      // where to connect
  Text target;   // the object as given; empty: libcurl's own from `url`
  Text address;  // `url` with `target` in it: what a relative Location is read against
  Text verb;
  const Bytes* body = nullptr;
  TextList lines;
  bool secure = false;
};

// A request with an object to send that holds no control byte.
[[nodiscard]] bool HasUsableTarget(const HttpRequest& request);

// A request whose host (no control bytes) and port (0..65535) can be used.
[[nodiscard]] bool HasUsableHostAndPort(const HttpRequest& request);

// The request's first hop; none when its host or port cannot be used.
[[nodiscard]] std::optional<Hop> FirstHop(const CurlFunctions& curl, const HttpRequest& request);

// 301, 302, 303, 307 and 308: the statuses a client follows.
[[nodiscard]] bool IsFollowedRedirect(long status);

// The url a redirect leads to: the block's first Location value read against
// the hop's own url (or, when libcurl cannot read that, the hop's url alone),
// with spaces and other bytes a url cannot hold percent-encoded, as libcurl
// itself does when it follows; empty when there is none or it is not an
// http or https url.
[[nodiscard]] Text RedirectTarget(const CurlFunctions& curl, std::string_view block,
                                  const Hop& hop);

// The hop a followed redirect (`status`) leads to, at `nextUrl`: the lines
// that must not reach another origin stay behind, and as browsers do, 303,
// and 301/302 after anything but GET, become a GET without body; 307 and
// 308 repeat the request as it was.
[[nodiscard]] Hop NextHop(const CurlFunctions& curl, const Hop& hop, const Text& nextUrl,
                          long status);

}  // namespace quibo
