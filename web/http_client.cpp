#include "web/http_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "text/ascii.h"
#include "web/cookie_store.h"
#include "web/curl_library.h"
#include "web/testing.h"

namespace quibo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirectHops = 20;
// libcurl refuses one header line above 100 KB itself; the whole block is
// bounded here so that a hostile server cannot make a response's headers
// grow without limit.
constexpr size_t kMaxHeaderBlockBytes = 300 * 1024;

// A transfer moving fewer than this many bytes within the low-speed window
// fails like a stall: a trickle must not keep a request alive for ever.
constexpr long kLowSpeedBytes = 1024;

struct Settings {
  std::atomic<long> connectMs{long(kDefaultConnectTimeout.count())};
  std::atomic<long> idleMs{long(kDefaultIdleTimeout.count())};
  std::atomic<long> lowSpeedWindowS{long(kDefaultLowSpeedWindow.count())};
  Mutex mutex;
  Text authorityFile QUIBO_GUARDED_BY(mutex);  // empty: the operating system's store
};

Settings& TheSettings() {
  static Settings settings;
  return settings;
}

struct EasyDeleter {
  void (*cleanup)(CURL*);
  void operator()(CURL* handle) const { cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void (*cleanup)(CURLU*);
  void operator()(CURLU* url) const { cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

UrlHandle NewUrl(const CurlFunctions& curl) {
  return UrlHandle(curl.url(), UrlDeleter{curl.urlCleanup});
}

struct CurlFree {
  void (*free)(void*);
  void operator()(char* text) const { free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Owns a curl_slist.
class HeaderList {
 public:
  explicit HeaderList(const CurlFunctions& curl) : curl_(&curl) {}
  HeaderList(HeaderList&& other) noexcept
      : curl_(other.curl_), list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(curl_, other.curl_);
    std::swap(list_, other.list_);
    return *this;
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_->slistFreeAll(list_); }

  [[nodiscard]] bool Append(const Text& line) {
    curl_slist* grown = curl_->slistAppend(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  const CurlFunctions* curl_;
  curl_slist* list_ = nullptr;
};

// Sets options on one handle and keeps whether libcurl refused any of them:
// every option matters, so one refused makes the whole set-up a failure.
class HandleOptions {
 public:
  HandleOptions(const CurlFunctions& curl, CURL* handle) : curl_(curl), handle_(handle) {}
  template <typename Value>
  void Set(CURLoption option, Value value) {
    ok_ &= curl_.easySetopt(handle_, option, value) == CURLE_OK;
  }
  [[nodiscard]] bool AllTaken() const { return ok_; }

 private:
  const CurlFunctions& curl_;
  CURL* handle_;
  bool ok_ = true;
};

// Reads one item of what libcurl knows of the last transfer; false when it
// cannot, and then `value` is as it was.
template <typename Value>
[[nodiscard]] bool ReadInfo(const CurlFunctions& curl, CURL* handle, CURLINFO info, Value* value) {
  return curl.easyGetinfo(handle, info, value) == CURLE_OK;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t';
}

// The name before a line's colon, as libcurl reads it; empty when the line
// has no colon or begins with one.
std::string_view HeaderName(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

bool NameIs(std::string_view name, std::string_view wanted) {
  return EqualsIgnoringAsciiCase(name, wanted);
}

bool HasLineNamed(const TextList& lines, std::string_view name) {
  for (const Text& line : lines) {
    if (NameIs(HeaderName(line), name)) return true;
  }
  return false;
}

// The caller's lines as libcurl must be told them so that each reaches the
// wire as written, followed by the lines that keep libcurl's own defaults
// out. A line without a name is no header line and is not sent.
HeaderList CurlHeaderLines(const CurlFunctions& curl, const TextList& lines, bool hasBody,
                           bool* ok) {
  HeaderList list(curl);
  *ok = true;
  for (const Text& line : lines) {
    const std::string_view name = HeaderName(line);
    if (name.empty()) continue;
    std::string_view value = std::string_view(line).substr(name.size() + 1);
    while (!value.empty() && IsAsciiSpace(value.front())) value.remove_prefix(1);
    // libcurl reads "Name:" with nothing after it as "remove Name"; "Name;"
    // sends "Name:" with its empty value.
    *ok &= list.Append(value.empty() ? Text(name) + ";" : line);
  }
  if (!HasLineNamed(lines, "Accept")) *ok &= list.Append("Accept:");
  if (hasBody && !HasLineNamed(lines, "Content-Type")) *ok &= list.Append("Content-Type:");
  if (!HasLineNamed(lines, "Expect")) *ok &= list.Append("Expect:");
  if (!HasLineNamed(lines, "Proxy-Connection")) *ok &= list.Append("Proxy-Connection:");
  return list;
}

std::string_view TrimmedOws(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `visit(value)` with the trimmed value of each of the block's lines
// named `name`, in order; the status line is no header line.
template <typename Visit>
void ForEachValueNamed(std::string_view block, std::string_view name, Visit visit) {
  size_t start = block.find("\r\n");
  while (start != std::string_view::npos && start + 2 < block.size()) {
    const size_t end = block.find("\r\n", start + 2);
    const std::string_view line = block.substr(start + 2, end - start - 2);
    start = end;
    if (NameIs(HeaderName(line), name)) visit(TrimmedOws(line.substr(name.size() + 1)));
  }
}

// Calls `visit(item)` with each trimmed item of a comma list, empty ones too.
template <typename Visit>
void ForEachListItem(std::string_view list, Visit visit) {
  for (;;) {
    const size_t comma = list.find(',');
    visit(TrimmedOws(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// What a header block's lines say of where its body ends.
struct Framing {
  bool hasTransferCoding = false;
  bool lastCodingChunked = false;
  bool chunkedNotLast = false;
  std::optional<Text> length;  // leading zeros dropped
  bool lengthUnsound = false;  // not a number, or two that differ
};

// Notes one header line, name and value, in `framing`.
void NoteFramingLine(std::string_view line, Framing& framing) {
  const std::string_view name = HeaderName(line);
  const bool isCoding = NameIs(name, "Transfer-Encoding");
  if (!isCoding && !NameIs(name, "Content-Length")) return;
  ForEachListItem(TrimmedOws(line.substr(name.size() + 1)), [&](std::string_view item) {
    if (isCoding) {
      if (item.empty()) return;  // an empty list item counts for nothing
      framing.chunkedNotLast |= framing.lastCodingChunked;
      framing.lastCodingChunked = NameIs(item, "chunked");
      framing.hasTransferCoding = true;
      return;
    }
    const bool digits = !item.empty() && std::all_of(item.begin(), item.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
    framing.lengthUnsound |= !digits || (framing.length && *framing.length != item);
    framing.length = item;
  });
}

// Empty when the block frames its body soundly; otherwise why not. A
// Content-Length that is not a number, two that disagree, and chunked that
// is not the last transfer coding leave the body's end unknown (RFC 9112,
// 6.3): such a reply cannot be trusted at all.
Text FramingFault(const Framing& framing) {
  if (framing.chunkedNotLast) return "chunked not the last transfer coding";
  // A transfer coding frames the body whatever Content-Length says.
  if (framing.hasTransferCoding || !framing.lengthUnsound) return {};
  return "conflicting or invalid Content-Length";
}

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

// The url a relative Location is read against: the hop's url with the
// request's own object in place of its "/".
Text AddressOf(const Text& hopUrl, const Text& target) {
  if (target.empty()) return hopUrl;
  if (!target.starts_with('/')) return target;  // a proxy's absolute url
  return hopUrl.substr(0, hopUrl.size() - 1) + target;
}

// What arrives during one hop.
struct HopState {
  const CurlFunctions* curl = nullptr;
  CURL* handle = nullptr;
  bool followRedirects = false;  // a redirect's next hop will be taken
  const std::function<bool(const Text&)>* bodyUnneeded = nullptr;
  const Hop* hop = nullptr;
  Text block;                // the header block being received
  bool blockEnded = false;   // its empty line has arrived
  bool headersDone = false;  // the final (non-1xx) block is complete
  Framing framing;           // what the block's lines say of its body
  Text refusal;              // why the reply is not taken; empty: it is
  Text nextUrl;              // the redirect to follow; empty: none
  bool bodySkipped = false;  // the transfer ended with the block on purpose
  Bytes body;
  Clock::time_point lastActivity = Clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  std::chrono::milliseconds idle{};
};

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The url a redirect leads to: the block's first Location value read against
// the hop's own url (or, when libcurl cannot read that, the hop's url alone),
// with spaces and other bytes a url cannot hold percent-encoded, as libcurl
// itself does when it follows; empty when there is none or it is not an
// http or https url.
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

// At the end of a header block: whether it is interim, and what the final
// block asks of the rest of the transfer. Returns false to stop the transfer.
bool OnHeaderBlockEnd(HopState& hop) {
  hop.blockEnded = true;
  // The status as libcurl read it decides what is interim, so that the block
  // we keep is always the one libcurl answers to.
  long status = 0;
  if (!ReadInfo(*hop.curl, hop.handle, CURLINFO_RESPONSE_CODE, &status)) {
    hop.refusal = "no status code";
    return false;
  }
  if (status >= 100 && status < 200 && status != 101) return true;  // the next block follows
  hop.headersDone = true;
  if (status == 101) {
    // No other protocol is spoken here, whatever a caller's header lines
    // asked for: waiting for a body that will not come helps no one.
    hop.refusal = "unexpected protocol switch";
    return false;
  }
  hop.refusal = FramingFault(hop.framing);
  if (!hop.refusal.empty()) return false;
  if (hop.followRedirects && IsFollowedRedirect(status)) {
    // The next hop is known: the redirect's body is not needed, and a server
    // that never ends it must not hold the request up.
    hop.nextUrl = RedirectTarget(*hop.curl, hop.block, *hop.hop);
  }
  // Only a redirect's body is ever dropped by the caller.
  const bool isRedirect = status >= 300 && status < 400;
  const std::function<bool(const Text&)>& bodyUnneeded = *hop.bodyUnneeded;
  hop.bodySkipped = !hop.nextUrl.empty() || (isRedirect && bodyUnneeded && bodyUnneeded(hop.block));
  return !hop.bodySkipped;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<HopState*>(user);
  const size_t length = size * count;
  hop.lastActivity = Clock::now();
  if (hop.headersDone) return length;  // trailers after a chunked body
  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") return OnHeaderBlockEnd(hop) ? length : 0;
  if (hop.blockEnded) {
    hop.block.clear();
    hop.framing = {};
    hop.blockEnded = false;
  }
  if (hop.block.size() + length > kMaxHeaderBlockBytes) {
    hop.refusal = "header block too large";
    return 0;  // aborts the transfer
  }
  // Text holds no zero byte; each line ends with "\r\n" even when the server
  // ended it with a bare LF.
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.find('\0') == std::string_view::npos) {
    hop.block += line;
  } else {
    for (char c : line) {
      if (c != '\0') hop.block += c;
    }
  }
  hop.block += "\r\n";
  NoteFramingLine(line, hop.framing);
  return length;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<HopState*>(user);
  const size_t length = size * count;
  hop.lastActivity = Clock::now();
  if (length > kMaxReplyBodyBytes - hop.body.size()) {
    hop.refusal = "reply larger than " + std::to_string(kMaxReplyBodyBytes >> 20) + " MiB";
    return 0;  // aborts the transfer
  }
  hop.body.insert(hop.body.end(), data, data + length);
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& hop = *static_cast<HopState*>(user);
  const Clock::time_point now = Clock::now();
  if (down != hop.lastDown || up != hop.lastUp) {
    hop.lastDown = down;
    hop.lastUp = up;
    hop.lastActivity = now;
  }
  return now - hop.lastActivity > hop.idle ? 1 : 0;  // non-zero aborts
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

bool HasUsableTarget(const HttpRequest& request) {
  return !request.target.empty() && !HasAsciiControlBytes(request.target);
}

bool HasUsableHostAndPort(const HttpRequest& request) {
  return !request.host.empty() && !HasAsciiControlBytes(request.host) && request.port >= 0 &&
         request.port <= 65535;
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

// The request's first hop; none when its host or port cannot be used.
std::optional<Hop> FirstHop(const CurlFunctions& curl, const HttpRequest& request) {
  Hop hop;
  hop.url = FirstHopUrl(curl, request);
  if (hop.url.empty()) return std::nullopt;
  hop.secure = request.secure;
  hop.verb = request.verb;
  hop.body = request.body ? &*request.body : nullptr;
  hop.lines = request.headerLines;
  hop.target = request.target;
  if (!request.secure && !request.httpProxy.empty()) {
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

// The hop a followed redirect (`status`) leads to, at `nextUrl`: the lines
// that must not reach another origin stay behind, and as browsers do, 303,
// and 301/302 after anything but GET, become a GET without body; 307 and
// 308 repeat the request as it was.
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

// Sets everything one hop needs on the handle; false when libcurl refuses.
bool PrepareHop(const CurlFunctions& curl, CURL* handle, const Hop& hop, const HttpRequest& request,
                HopState& state, HeaderList& headers) {
  bool linesTaken = true;
  headers = CurlHeaderLines(curl, hop.lines, hop.body != nullptr, &linesTaken);
  HandleOptions options(curl, handle);
  options.Set(CURLOPT_URL, hop.url.c_str());
  options.Set(CURLOPT_REQUEST_TARGET, hop.target.empty() ? nullptr : hop.target.c_str());
  options.Set(CURLOPT_HTTPHEADER, headers.get());
  if (hop.body) {
    options.Set(CURLOPT_POST, 1L);
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body->size()));
    options.Set(CURLOPT_POSTFIELDS,
                hop.body->empty() ? "" : reinterpret_cast<const char*>(hop.body->data()));
    options.Set(CURLOPT_CUSTOMREQUEST, hop.verb == "POST" ? nullptr : hop.verb.c_str());
  } else {
    options.Set(CURLOPT_HTTPGET, 1L);
    options.Set(CURLOPT_CUSTOMREQUEST, hop.verb == "GET" ? nullptr : hop.verb.c_str());
  }
  // The proxy serves the http scheme only; the empty text keeps libcurl from
  // taking a proxy from the environment.
  options.Set(CURLOPT_PROXY,
              !hop.secure && !request.httpProxy.empty() ? request.httpProxy.c_str() : "");
  options.Set(CURLOPT_HEADERDATA, &state);
  options.Set(CURLOPT_WRITEDATA, &state);
  options.Set(CURLOPT_XFERINFODATA, &state);
  return linesTaken && options.AllTaken();
}

Text TrustedAuthorityFile() {
  Settings& settings = TheSettings();
  MutexLock lock(settings.mutex);
  return settings.authorityFile;
}

// A handle with every setting the request keeps across its hops; none when
// libcurl cannot make one or refuses a setting.
EasyHandle OpenHandle(const CurlFunctions& curl, const HttpRequest& request) {
  EasyHandle handle(curl.easyInit(), EasyDeleter{curl.easyCleanup});
  if (!handle) return handle;
  const Text authorityFile = TrustedAuthorityFile();
  HandleOptions options(curl, handle.get());
  options.Set(CURLOPT_NOSIGNAL, 1L);
  options.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.Set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  options.Set(CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed below, one by one
  options.Set(CURLOPT_FRESH_CONNECT, 1L);
  options.Set(CURLOPT_FORBID_REUSE, 1L);
  options.Set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!authorityFile.empty()) options.Set(CURLOPT_CAINFO, authorityFile.c_str());
  options.Set(CURLOPT_CONNECTTIMEOUT_MS, TheSettings().connectMs.load());
  // libcurl takes a rate over a window of whole seconds: below 1 KiB in the
  // window is below 1 KiB divided by its length (rounded up) each second.
  const long window = std::max(1L, TheSettings().lowSpeedWindowS.load());
  options.Set(CURLOPT_LOW_SPEED_TIME, window);
  options.Set(CURLOPT_LOW_SPEED_LIMIT, (kLowSpeedBytes + window - 1) / window);
  options.Set(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  options.Set(CURLOPT_WRITEFUNCTION, OnBodyBytes);
  options.Set(CURLOPT_NOPROGRESS, 0L);
  options.Set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  if (!request.agent.empty()) options.Set(CURLOPT_USERAGENT, request.agent.c_str());
  if (!options.AllTaken()) handle.reset();
  return handle;
}

// The process-wide cookie store as one request sees it: made, it gives the
// store's cookies to the handle's cookie engine; ended, it merges what the
// engine then holds back into the store. A request with a Cookie line of
// its own sends that line alone, so its engine starts empty.
class CookieSession {
 public:
  CookieSession(const CurlFunctions& curl, CURL* handle, const HttpRequest& request)
      : curl_(curl), handle_(handle), used_(request.useCookieStore) {
    if (!used_) return;
    HandleOptions options(curl, handle);
    options.Set(CURLOPT_COOKIEFILE, "");  // the engine on, with no file
    if (!HasLineNamed(request.headerLines, "Cookie")) seeded_ = CookieStoreLines();
    for (const Text& line : seeded_) options.Set(CURLOPT_COOKIELIST, line.c_str());
    started_ = options.AllTaken();
  }
  CookieSession(const CookieSession&) = delete;
  CookieSession& operator=(const CookieSession&) = delete;
  ~CookieSession() {
    // A session that did not start, or whose engine cannot be read, changes
    // nothing: merging an empty list would drop every seeded cookie.
    if (!used_ || !started_) return;
    curl_slist* list = nullptr;
    if (!ReadInfo(curl_, handle_, CURLINFO_COOKIELIST, &list)) return;
    TextList learned;
    for (curl_slist* item = list; item; item = item->next) learned.emplace_back(item->data);
    curl_.slistFreeAll(list);
    MergeIntoCookieStore(seeded_, learned);
  }

  // False when the handle refused the store's cookies.
  [[nodiscard]] bool Started() const { return !used_ || started_; }

 private:
  const CurlFunctions& curl_;
  CURL* handle_;
  bool used_;
  bool started_ = false;
  TextList seeded_;
};

// A few plain words on why a transfer ended with `result`.
Text FailureReason(const CurlFunctions& curl, CURL* handle, CURLcode result,
                   const HopState& state) {
  if (!state.refusal.empty()) return state.refusal;
  switch (result) {
    case CURLE_OUT_OF_MEMORY:
      // What libcurl says of a header line above its own limit, too.
      return state.headersDone ? "out of memory" : "header line too large";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unknown host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "unknown proxy host";
    case CURLE_COULDNT_CONNECT: {
      long error = 0;
      const bool known = ReadInfo(curl, handle, CURLINFO_OS_ERRNO, &error);
      return known && error == ECONNREFUSED ? "connection refused" : "cannot connect";
    }
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // no byte moving for the idle time
      return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_GOT_NOTHING:
      return "empty reply";
    case CURLE_PARTIAL_FILE:
      return "reply cut short";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "connection broken";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "not an HTTP reply";
    default:
      return curl.easyStrerror(result);
  }
}

// Makes the hops of one request, following redirects when asked, and fills
// `response` with the last one's outcome.
void PerformHops(const CurlFunctions& curl, CURL* handle, const HttpRequest& request, Hop hop,
                 HttpResponse& response) {
  const std::chrono::milliseconds idle(TheSettings().idleMs.load());
  for (int hops = 0;; ++hops) {
    response.outcome = HttpOutcome::kSendFailed;
    HopState state;
    state.curl = &curl;
    state.handle = handle;
    state.idle = idle;
    state.followRedirects = request.followRedirects;
    state.bodyUnneeded = &request.bodyUnneeded;
    state.hop = &hop;
    HeaderList headers(curl);
    if (!PrepareHop(curl, handle, hop, request, state, headers)) {
      response.failure = "cannot prepare the request";
      break;
    }
    const CURLcode result = curl.easyPerform(handle);
    if (!state.headersDone || !state.refusal.empty()) {
      response.failure = FailureReason(curl, handle, result, state);
      break;
    }
    if (!ReadInfo(curl, handle, CURLINFO_RESPONSE_CODE, &response.status)) {
      response.failure = "no status code";
      break;
    }
    response.rawHeaders = std::move(state.block);
    response.body = std::move(state.body);
    const bool whole = result == CURLE_OK || state.bodySkipped;
    response.outcome = whole ? HttpOutcome::kCompleted : HttpOutcome::kBodyCut;
    if (state.nextUrl.empty()) {
      if (!whole) response.failure = FailureReason(curl, handle, result, state);
      break;
    }
    if (hops == kMaxRedirectHops) {  // a redirect loop is a failure
      response.outcome = HttpOutcome::kSendFailed;
      response.failure = "too many redirects";
      break;
    }
    hop = NextHop(curl, hop, state.nextUrl, response.status);
  }
  if (response.outcome == HttpOutcome::kSendFailed) {
    response.rawHeaders.clear();
    response.body.clear();
    response.status = 0;
  }
}

}  // namespace

bool LoadHttpClient() {
  return ProcessCurlLibrary().loaded;
}

HttpResponse PerformHttpRequest(const HttpRequest& request) {
  HttpResponse response;
  if (!HasUsableTarget(request)) return response;
  const CurlLibrary& library = ProcessCurlLibrary();
  if (!library.loaded) {
    // Without libcurl only the plain checks can be made; a request that
    // passes them fails as one that could not be sent.
    if (HasUsableHostAndPort(request)) {
      response.outcome = HttpOutcome::kSendFailed;
      response.failure = library.failure;
    }
    return response;
  }
  const CurlFunctions& curl = library.functions;
  std::optional<Hop> hop = FirstHop(curl, request);
  if (!hop) return response;
  response.outcome = HttpOutcome::kSendFailed;
  const EasyHandle handle = OpenHandle(curl, request);
  if (!handle) {
    response.failure = "cannot start the HTTP client";
    return response;
  }
  const CookieSession cookies(curl, handle.get(), request);
  if (!cookies.Started()) {
    response.failure = "cannot start the HTTP client";
    return response;
  }
  PerformHops(curl, handle.get(), request, std::move(*hop), response);
  return response;
}

void SetWebTimeoutsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds idle) {
  TheSettings().connectMs = long(connect.count());
  TheSettings().idleMs = long(idle.count());
}

void SetLowSpeedWindowForTesting(std::chrono::seconds window) {
  TheSettings().lowSpeedWindowS = long(window.count());
}

void SetTrustedAuthorityFileForTesting(const Text& pemFilePath) {
  Settings& settings = TheSettings();
  MutexLock lock(settings.mutex);
  settings.authorityFile = pemFilePath;
}

}  // namespace quibo
