#include "web/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/marked_text.h"
#include "base/mutex.h"
#include "text/ascii.h"
#include "web/cookie_store.h"
#include "web/curl_library.h"
#include "web/curl_owners.h"
#include "web/header_block.h"
#include "web/hops.h"
#include "web/request_stop.h"
#include "web/testing.h"

namespace quibo {
namespace {

using Clock = std::chrono::steady_clock;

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
    value = TrimSpacesAndTabs(value);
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

// libcurl's low-speed rule, kept by hand for requests whose body may stream:
// libcurl cannot drop its own rule part way through a transfer, and a
// streamed answer may rightly trickle. As libcurl does, the rate is taken
// over the last five seconds, a sample a second, and the transfer fails once
// it has stayed below the limit for the whole window.
struct TrickleWatch {
  struct Sample {
    Clock::time_point at;
    curl_off_t moved;
  };
  std::deque<Sample> samples;
  std::optional<Clock::time_point> slowSince;
};

// Takes the bytes moved so far either way; true once the transfer has been
// too slow for `window`.
bool TooSlowFor(TrickleWatch& watch, Clock::time_point now, curl_off_t moved,
                std::chrono::seconds window) {
  constexpr std::size_t kSamples = 6;
  if (watch.samples.empty() || now - watch.samples.back().at >= std::chrono::seconds(1)) {
    watch.samples.push_back({now, moved});
    if (watch.samples.size() > kSamples) watch.samples.pop_front();
  }
  const TrickleWatch::Sample& oldest = watch.samples.front();
  const double span = std::chrono::duration<double>(now - oldest.at).count();
  const double rate = span > 0 ? double(moved - oldest.moved) / span : 0;
  const long seconds = window.count();
  const double limit = double((kLowSpeedBytes + seconds - 1) / seconds);
  if (rate >= limit) {
    watch.slowSince.reset();
    return false;
  }
  if (!watch.slowSince) watch.slowSince = now;
  return now - *watch.slowSince >= window;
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
  // The caller's taker of a chunked body, and whether this body goes to it.
  const std::function<void(const Text&, std::string_view)>* chunkedBody = nullptr;
  bool streaming = false;
  TrickleWatch trickle;  // used when libcurl's own low-speed rule is off
  bool watchTrickle = false;
  Clock::time_point lastActivity = Clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  std::chrono::milliseconds idle{};
  const RequestStop* stop = nullptr;
};

// At the end of a header block: whether it is interim, and what the final
// block asks of the rest of the transfer. Returns false to stop the transfer.
bool OnHeaderBlockEnd(HopState& hop) {
  hop.blockEnded = true;
  // The status as libcurl read it decides what is interim, so that the block
  // we keep is always the one libcurl answers to.
  long status = 0;
  if (!ReadInfo(*hop.curl, hop.handle, CURLINFO_RESPONSE_CODE, &status)) {
    hop.refusal = QUIBO_TR_NOOP("quibo", "no status code");
    return false;
  }
  if (status >= 100 && status < 200 && status != 101) return true;  // the next block follows
  hop.headersDone = true;
  if (status == 101) {
    // No other protocol is spoken here, whatever a caller's header lines
    // asked for: waiting for a body that will not come helps no one.
    hop.refusal = QUIBO_TR_NOOP("quibo", "unexpected protocol switch");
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
  hop.streaming = !hop.bodySkipped && hop.framing.lastCodingChunked && *hop.chunkedBody;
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
    hop.refusal = QUIBO_TR_NOOP("quibo", "header block too large");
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
  if (hop.streaming) (*hop.chunkedBody)(hop.block, std::string_view(data, length));
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& hop = *static_cast<HopState*>(user);
  // A socket shut while its connection is still being made is not closed by
  // it: until the response begins, a stop is looked for here as well.
  if (hop.stop != nullptr && !hop.blockEnded && hop.stop->Stopped()) return 1;
  const Clock::time_point now = Clock::now();
  if (down != hop.lastDown || up != hop.lastUp) {
    hop.lastDown = down;
    hop.lastUp = up;
    hop.lastActivity = now;
  }
  if (hop.watchTrickle && !hop.streaming &&
      TooSlowFor(hop.trickle, now, down + up,
                 std::chrono::seconds(std::max(1L, TheSettings().lowSpeedWindowS.load())))) {
    return 1;
  }
  return now - hop.lastActivity > hop.idle ? 1 : 0;  // non-zero aborts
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
  // The proxy serves the http scheme only, and never a local socket; the
  // empty text keeps libcurl from taking a proxy from the environment.
  const bool proxied = !hop.secure && !request.httpProxy.empty() && request.unixSocket.empty();
  options.Set(CURLOPT_PROXY, proxied ? request.httpProxy.c_str() : "");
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

// A request that may be stopped opens and closes its sockets here, so that
// the stop can shut them from its own thread while libcurl waits on them.
curl_socket_t OpenStoppableSocket(void* stop, curlsocktype, curl_sockaddr* address) {
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  if (!static_cast<RequestStop*>(stop)->Opened(socket)) {
    close(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

int CloseStoppableSocket(void* stop, curl_socket_t socket) {
  static_cast<RequestStop*>(stop)->Closing(socket);
  return close(socket);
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
  if (!request.unixSocket.empty())
    options.Set(CURLOPT_UNIX_SOCKET_PATH, request.unixSocket.c_str());
  options.Set(CURLOPT_CONNECTTIMEOUT_MS, TheSettings().connectMs.load());
  // libcurl takes a rate over a window of whole seconds: below 1 KiB in the
  // window is below 1 KiB divided by its length (rounded up) each second. A
  // body that may stream is watched by hand instead (TrickleWatch).
  if (!request.chunkedBody) {
    const long window = std::max(1L, TheSettings().lowSpeedWindowS.load());
    options.Set(CURLOPT_LOW_SPEED_TIME, window);
    options.Set(CURLOPT_LOW_SPEED_LIMIT, (kLowSpeedBytes + window - 1) / window);
  }
  options.Set(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  options.Set(CURLOPT_WRITEFUNCTION, OnBodyBytes);
  options.Set(CURLOPT_NOPROGRESS, 0L);
  options.Set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  if (!request.agent.empty()) options.Set(CURLOPT_USERAGENT, request.agent.c_str());
  if (request.stop != nullptr) {
    options.Set(CURLOPT_OPENSOCKETFUNCTION, OpenStoppableSocket);
    options.Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(request.stop));
    options.Set(CURLOPT_CLOSESOCKETFUNCTION, CloseStoppableSocket);
    options.Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(request.stop));
  }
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
    // A request with a Cookie line of its own starts its engine empty, but
    // still belongs to the store's present: what it learns is merged.
    seeded_ = SeedFromCookieStore();
    if (HasLineNamed(request.headerLines, "Cookie")) seeded_.lines.clear();
    for (const Text& line : seeded_.lines) options.Set(CURLOPT_COOKIELIST, line.c_str());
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
  CookieSeed seeded_;
};

// A few plain words on why a transfer ended with `result`.
Text FailureReason(const CurlFunctions& curl, CURL* handle, CURLcode result,
                   const HopState& state) {
  if (!state.refusal.empty()) return state.refusal;
  switch (result) {
    case CURLE_OUT_OF_MEMORY:
      // What libcurl says of a header line above its own limit, too.
      return state.headersDone ? QUIBO_TR_NOOP("quibo", "out of memory")
                               : QUIBO_TR_NOOP("quibo", "header line too large");
    case CURLE_COULDNT_RESOLVE_HOST:
      return QUIBO_TR_NOOP("quibo", "unknown host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return QUIBO_TR_NOOP("quibo", "unknown proxy host");
    case CURLE_COULDNT_CONNECT: {
      long error = 0;
      const bool known = ReadInfo(curl, handle, CURLINFO_OS_ERRNO, &error);
      if (known && error == ECONNREFUSED) return QUIBO_TR_NOOP("quibo", "connection refused");
      return known && error == ENOENT ? QUIBO_TR_NOOP("quibo", "no such socket")
                                      : QUIBO_TR_NOOP("quibo", "cannot connect");
    }
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // no byte moving for the idle time
      return QUIBO_TR_NOOP("quibo", "timed out");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return QUIBO_TR_NOOP("quibo", "certificate not trusted");
    case CURLE_SSL_CONNECT_ERROR:
      return QUIBO_TR_NOOP("quibo", "TLS handshake failed");
    case CURLE_GOT_NOTHING:
      return QUIBO_TR_NOOP("quibo", "empty reply");
    case CURLE_PARTIAL_FILE:
      return QUIBO_TR_NOOP("quibo", "reply cut short");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return QUIBO_TR_NOOP("quibo", "connection broken");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return QUIBO_TR_NOOP("quibo", "not an HTTP reply");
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
    state.chunkedBody = &request.chunkedBody;
    state.watchTrickle = bool(request.chunkedBody);
    state.hop = &hop;
    state.stop = request.stop;
    HeaderList headers(curl);
    if (!PrepareHop(curl, handle, hop, request, state, headers)) {
      response.failure = QUIBO_TR_NOOP("quibo", "cannot prepare the request");
      break;
    }
    const CURLcode result = curl.easyPerform(handle);
    if (result != CURLE_OK && request.stop != nullptr && request.stop->Stopped()) {
      response.outcome = HttpOutcome::kStopped;
      if (state.headersDone) response.rawHeaders = std::move(state.block);
      response.body = std::move(state.body);
      (void)ReadInfo(curl, handle, CURLINFO_RESPONSE_CODE, &response.status);
      break;
    }
    if (!state.headersDone || !state.refusal.empty()) {
      response.failure = FailureReason(curl, handle, result, state);
      break;
    }
    if (!ReadInfo(curl, handle, CURLINFO_RESPONSE_CODE, &response.status)) {
      response.failure = QUIBO_TR_NOOP("quibo", "no status code");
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
      response.failure = QUIBO_TR_NOOP("quibo", "too many redirects");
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
  if (request.stop != nullptr && request.stop->Stopped()) {
    response.outcome = HttpOutcome::kStopped;
    return response;
  }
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
    response.failure = QUIBO_TR_NOOP("quibo", "cannot start the HTTP client");
    return response;
  }
  const CookieSession cookies(curl, handle.get(), request);
  if (!cookies.Started()) {
    response.failure = QUIBO_TR_NOOP("quibo", "cannot start the HTTP client");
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
