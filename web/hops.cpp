#include "web/hops.h"

#include "text/ascii.h"
#include "web/curl_owners.h"
#include "web/header_block.h"

namespace quibo {
namespace {

// The url a relative Location is read against: the hop's url with the
// request's own object in place of its "/".
Text AddressOf(const Text& hopUrl, const Text& target) {
  if (target.empty()) return hopUrl;
  if (!target.starts_with('/')) return target;  // a proxy's absolute url
  return hopUrl.substr(0, hopUrl.size() - 1) + target;
}

// A host name of letters, digits, dots, hyphens and underscores: libcurl
// takes it as it stands and gives it back unchanged in a url.
bool IsPlainHostName(std::string_view host) {
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return !host.empty();
}

// The url libcurl connects to for the first hop; empty when the host or port
// cannot be used.
Text FirstHopUrl(const CurlFunctions& curl, const HttpRequest& request) {
  if (!HasUsableHostAndPort(request)) return {};
  const Text port = std::to_string(request.port);
  const Text scheme = request.secure ? "https" : "http";
  // The common case is built here: libcurl's url parser and formatter cost
  // more than the rest of our side of a loopback request together.
  if (IsPlainHostName(request.host)) {
    return scheme + "://" + request.host + (request.port != 0 ? ":" + port : Text()) + "/";
  }
  const UrlHandle url = NewUrl(curl);
  if (!url || curl.urlSet(url.get(), CURLUPART_SCHEME, scheme.c_str(), 0) ||
      curl.urlSet(url.get(), CURLUPART_HOST, request.host.c_str(), 0) ||
      (request.port != 0 && curl.urlSet(url.get(), CURLUPART_PORT, port.c_str(), 0)) ||
      curl.urlSet(url.get(), CURLUPART_PATH, "/", 0)) {
    return {};
  }
  char* text = nullptr;
  if (curl.urlGet(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  const CurlText owned(text, CurlFree{curl.free});
  return Text(owned.get());
}

// "http" or "https" and the host and port, lower case, of a url libcurl made.
struct Origin {
  Text scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const CurlFunctions& curl, const Text& url) {
  const UrlHandle parsed = NewUrl(curl);
  if (!parsed || curl.urlSet(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  Origin origin;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
        std::pair{CURLUPART_PORT, &origin.port}}) {
    char* text = nullptr;
    if (curl.urlGet(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    const CurlText owned(text, CurlFree{curl.free});
    for (const char* c = owned.get(); *c; ++c) *out += AsciiToLower(*c);
  }
  return origin;
}

// Drops the lines that must not follow the request to another origin.
TextList LinesForOtherOrigin(const TextList& lines) {
  TextList kept;
  for (const Text& line : lines) {
    const std::string_view name = HeaderName(line);
    if (!NameIs(name, "Cookie") && !NameIs(name, "Authorization") && !NameIs(name, "Host")) {
      kept.push_back(line);
    }
  }
  return kept;
}

}  // namespace

bool HasUsableTarget(const HttpRequest& request) {
  return !request.target.empty() && !HasAsciiControlBytes(request.target);
}

bool HasUsableHostAndPort(const HttpRequest& request) {
  return !request.host.empty() && !HasAsciiControlBytes(request.host) && request.port >= 0 &&
         request.port <= 65535;
}

std::optional<Hop> FirstHop(const CurlFunctions& curl, const HttpRequest& request) {
  Hop hop;
  hop.url = FirstHopUrl(curl, request);
  if (hop.url.empty()) return std::nullopt;
  hop.secure = request.secure;
  hop.verb = request.verb;
  hop.body = request.body ? &*request.body : nullptr;
  hop.lines = request.headerLines;
  hop.target = request.target;
  if (!request.secure && !request.httpProxy.empty() && request.unixSocket.empty()) {
    // A proxy is asked for the absolute url.
    const bool defaultPort = request.port == 0 || request.port == 80;
    Text absolute = "http://";
    absolute += request.host;
    if (!defaultPort) {
      absolute += ':';
      absolute += std::to_string(request.port);
    }
    hop.target = absolute + request.target;
  }
  hop.address = AddressOf(hop.url, hop.target);
  return hop;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Text RedirectTarget(const CurlFunctions& curl, std::string_view block, const Hop& hop) {
  std::optional<std::string_view> location;
  ForEachValueNamed(block, "Location", [&](std::string_view value) {
    if (!location) location = value;
  });
  if (!location || location->empty()) return {};
  const UrlHandle url = NewUrl(curl);
  const unsigned flags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (!url ||
      (curl.urlSet(url.get(), CURLUPART_URL, hop.address.c_str(), flags) != CURLUE_OK &&
       curl.urlSet(url.get(), CURLUPART_URL, hop.url.c_str(), flags) != CURLUE_OK) ||
      curl.urlSet(url.get(), CURLUPART_URL, Text(*location).c_str(), flags) != CURLUE_OK) {
    return {};
  }
  char* scheme = nullptr;
  if (curl.urlGet(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  const CurlText ownedScheme(scheme, CurlFree{curl.free});
  if (!NameIs(scheme, "http") && !NameIs(scheme, "https")) return {};
  char* text = nullptr;
  if (curl.urlGet(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  const CurlText owned(text, CurlFree{curl.free});
  return Text(owned.get());
}

Hop NextHop(const CurlFunctions& curl, const Hop& hop, const Text& nextUrl, long status) {
  Hop next;
  next.url = nextUrl;
  next.address = nextUrl;
  const std::optional<Origin> origin = OriginOf(curl, nextUrl);
  const bool sameOrigin = origin && OriginOf(curl, hop.url) == origin;
  next.lines = sameOrigin ? hop.lines : LinesForOtherOrigin(hop.lines);
  next.secure = origin && origin->scheme == "https";
  next.verb = hop.verb;
  next.body = hop.body;
  if (status == 303 || ((status == 301 || status == 302) && (hop.body || hop.verb != "GET"))) {
    next.verb = "GET";
    next.body = nullptr;
  }
  return next;
}

}  // namespace quibo
