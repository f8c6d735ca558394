// The HTTP exchange beneath the web request, over libcurl. Nothing outside
// web/ sees libcurl. One call makes one request (and the hops of the
// redirects it follows), each on a fresh connection, and releases all it
// used before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "text/types.h"

namespace quibo {

class RequestStop;

struct HttpRequest {
  bool secure = false;          // TLS with certificate and host-name checks
  Text host;                    // as UrlHost gives it
  int port = 0;                 // 0: the scheme's default
  Text target;                  // the request's object, sent exactly as it stands
  Text verb;                    // "GET" or "POST"
  std::optional<Bytes> body;    // none: no body and no Content-Length
  TextList headerLines;         // sent in this order, each once, as written
  Text agent;                   // empty: no User-Agent of our own
  bool useCookieStore = false;  // share the process-wide cookie store
  bool followRedirects = true;  // follow 301/302/303/307/308 (at most 20 hops)
  Text httpProxy;               // "host:port" for http hops; empty: direct
  // A unix-domain socket's path: every hop is carried over a connection to
  // it instead of over TCP to the host, which still names the Host line;
  // no proxy then. Empty: TCP.
  Text unixSocket;
  // Asked of a final redirect (3xx) header block: true when the caller will
  // drop its body, so that the transfer ends with the block and a body that
  // never ends cannot hold the request up. None: every body is read.
  std::function<bool(const Text& headerBlock)> bodyUnneeded;
  // Given, it takes the final response's body run by run as it arrives, with
  // that response's header block, when the body comes in chunks (a server's
  // stream); the response still holds the whole body at the end. Such a body
  // may trickle below the low-speed rate: its parts arrive as they are
  // written, and the idle time alone bounds the waits between them.
  std::function<void(const Text& headerBlock, std::string_view bytes)> chunkedBody = {};
  // Given, pulling it ends the request at once and shuts its connection;
  // pulled before, the request is not made. It outlives the call.
  RequestStop* stop = nullptr;
};

// A reply body beyond this many bytes is not read on: the request fails as
// one that got no reply, so that no server can make the process run out of
// memory.
inline constexpr size_t kMaxReplyBodyBytes = size_t{64} * 1024 * 1024;

// How long connecting may take, how long a transfer may go with no byte
// moving either way, and the window in which it must move at least 1 KiB.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{60'000};
inline constexpr std::chrono::seconds kDefaultLowSpeedWindow{60};

enum class HttpOutcome {
  kNotOpened,   // the request cannot be made at all (unusable host or port)
  kSendFailed,  // no usable libcurl, no usable response header block
                // arrived, or the reply is one a client must not trust
                // (conflicting or invalid Content-Length, chunked not the
                // last transfer coding, an unasked-for protocol switch, a
                // body above the cap)
  kCompleted,   // the whole response arrived (a followed redirect: its head)
  kBodyCut,     // the header block arrived; the body broke off part way
  kStopped,     // the caller's stop ended it: what arrived of the final
                // response (the header block, when it came, and the body)
};

struct HttpResponse {
  HttpOutcome outcome = HttpOutcome::kNotOpened;
  Text rawHeaders;  // status line and header lines, each ended by "\r\n"
  Bytes body;       // what arrived of the body of the final response
  long status = 0;  // the final response's status code; 0 without one
  // Why the request failed or its body broke off, in a few plain ASCII
  // words ("connection refused", "timed out"); empty when it completed.
  Text failure;
};

// Makes the request. Never throws; failures are the outcome. A request that
// cannot be made at all (a host or port libcurl cannot use, an empty object
// or one holding control bytes) gives kNotOpened and sends nothing. Without a
// usable libcurl (missing, or lacking what is needed) a request that could
// be opened gives kSendFailed, its failure naming the library.
[[nodiscard]] HttpResponse PerformHttpRequest(const HttpRequest& request);

// libcurl is loaded by the first request that needs it, not when the program
// starts; this loads it now (once; later calls only answer), so that the
// first request does not wait for it. True when libcurl can be used. Any
// thread.
[[nodiscard]] bool LoadHttpClient();

}  // namespace quibo
