#include "web/web_request.h"

#include <optional>
#include <string>

#include "base/marked_text.h"
#include "text/ascii.h"
#include "text/encodings.h"
#include "text/primitives.h"
#include "web/body_pieces.h"
#include "web/cookies.h"
#include "web/failure_line.h"
#include "web/http_client.h"
#include "web/request_rules.h"
#include "web/url_parts.h"

namespace quibo {
namespace {

// How often a 301 is repeated before the request counts as a failure.
constexpr int kMaxMovedRepetitions = 20;
// What the header block reads when no response arrived.
constexpr Index kBlankHeaderLength = 5000;

// The caller's variables, or scratch ones for those not given.
struct Variables {
  bool cookiesGiven;
  Text& cookies;
  Text& receivedCookies;
  Text& headers;
  Text& location;
  Bytes& postBytes;
  std::optional<Text> proxy;
  Text unixSocket;
  Text& rawHeaders;
  bool noRedirect;
  const std::function<void(const Bytes&)>& bodyPieces;
  RequestStop* stop;
  bool stopped = false;
};

// The request's address as a failure line names it: the url, and the
// socket it went through when it did not go over TCP.
Text Where(const Text& url, const Variables& v) {
  return v.unixSocket.empty() ? url : url + " (unix:" + v.unixSocket + ")";
}

struct OneResult {
  bool opened = false;
  bool moved = false;
  Bytes body;
};

// One request and the processing of its response, up to the decision on the
// status 301.
OneResult RequestOnce(const Text& url, WebMethod method, const Text& postText, Variables& v) {
  // A url with control bytes could split the Referer line or the request
  // line; such a url cannot be requested, as one with an unusable host.
  if (HasAsciiControlBytes(url)) {
    ReportFailure(Where(url, v), QUIBO_TR_NOOP("quibo", "unusable address"));
    return {};
  }
  HttpRequest request;
  request.secure = IsSecureUrl(url);
  request.host = UrlHost(url);
  request.port = UrlPort(url);
  request.target = UrlPath(url);
  request.verb = method == WebMethod::kPost ? "POST" : "GET";
  request.agent = AgentFromHeaders(v.headers);
  request.useCookieStore = !v.cookiesGiven;
  request.followRedirects = !v.noRedirect;
  if (v.proxy) request.httpProxy = *v.proxy;
  request.unixSocket = v.unixSocket;
  request.stop = v.stop;
  // A 301 is repeated below and its body dropped: no need to wait for it.
  request.bodyUnneeded = IsMovedPermanently;
  std::optional<BodyPieces> pieces;
  if (v.bodyPieces) {
    request.chunkedBody = [&pieces, &v](const Text& headerBlock, std::string_view bytes) {
      if (!pieces) pieces = StartBodyPieces(headerBlock);
      const Bytes piece = TakeBodyPiece(*pieces, bytes);
      if (!piece.empty()) v.bodyPieces(piece);
    };
  }
  Text headers = WithDefaultHeaderLines(v.headers, url, v.cookies);
  request.headerLines = HeaderLinesToSend(headers);
  if (method != WebMethod::kGet) {
    request.body = v.postBytes.empty() ? TextToBytes(postText) : v.postBytes;
  }
  HttpResponse response = PerformHttpRequest(request);
  // What cannot be opened at all writes nothing.
  if (response.outcome == HttpOutcome::kNotOpened) {
    ReportFailure(Where(url, v), QUIBO_TR_NOOP("quibo", "unusable address"));
    return {};
  }
  v.headers = std::move(headers);
  if (request.body && v.postBytes.empty()) v.postBytes = *request.body;
  // A request the caller stopped did not fail: it says nothing.
  v.stopped = response.outcome == HttpOutcome::kStopped;
  if (!v.stopped && !response.failure.empty()) {
    ReportFailure(Where(url, v), response.failure);
  } else if (!v.stopped && response.status >= 400) {
    std::string reason = InUsersWords(QUIBO_TR_NOOP("quibo", "HTTP status %1"));
    if (const auto at = reason.find("%1"); at != std::string::npos) {
      reason.replace(at, 2, std::to_string(response.status));
    }
    ReportFailure(Where(url, v), reason);
  }

  OneResult result;
  result.opened = true;
  const bool noHeaders =
      response.outcome == HttpOutcome::kSendFailed || (v.stopped && response.rawHeaders.empty());
  v.rawHeaders = noHeaders ? BlankText(kBlankHeaderLength) : std::move(response.rawHeaders);
  const ResponseHeaderFindings findings = ReadResponseHeaderLines(v.rawHeaders);
  if (findings.locationFound) v.location = findings.location;
  v.receivedCookies = findings.receivedCookies;
  if (v.cookiesGiven) MergeCookies(v.cookies, v.receivedCookies);
  if (v.location.empty()) v.location = v.rawHeaders;
  if (IsMovedPermanently(v.rawHeaders) && !v.stopped) {
    result.moved = true;
    return result;
  }
  result.body = std::move(response.body);
  if (NamesUtf8Charset(result.body, v.rawHeaders)) result.body = Utf8BytesToGbk(result.body);
  if (pieces && response.outcome != HttpOutcome::kSendFailed) {
    const Bytes rest = FinishBodyPieces(*pieces);
    if (!rest.empty()) v.bodyPieces(rest);
  }
  return result;
}

}  // namespace

Bytes WebRequest(const Text& url, WebMethod method, const Text& postText, WebRequestIo io) {
  Text cookies, receivedCookies, headers, location, rawHeaders;
  Bytes postBytes;
  Variables v{
      .cookiesGiven = io.cookies != nullptr,
      .cookies = io.cookies ? *io.cookies : cookies,
      .receivedCookies = io.receivedCookies ? *io.receivedCookies : receivedCookies,
      .headers = io.headers ? *io.headers : headers,
      .location = io.location ? *io.location : location,
      .postBytes = io.postBytes ? *io.postBytes : postBytes,
      .proxy = io.proxy ? std::optional<Text>(*io.proxy) : std::nullopt,
      .unixSocket = io.unixSocket ? *io.unixSocket : Text(),
      .rawHeaders = io.rawHeaders ? *io.rawHeaders : rawHeaders,
      .noRedirect = io.noRedirect,
      .bodyPieces = io.bodyPieces,
      .stop = io.stop,
  };
  Text currentUrl = url;
  for (int repetition = 0;; ++repetition) {
    OneResult result = RequestOnce(currentUrl, method, postText, v);
    if (io.stopped != nullptr) *io.stopped = v.stopped;
    if (!result.opened) return {};
    if (!result.moved) return std::move(result.body);
    // A server that keeps answering 301 ends the request as a failure; the
    // variables stay as this last answer left them.
    if (repetition == kMaxMovedRepetitions) {
      ReportFailure(Where(currentUrl, v),
                    QUIBO_TR_NOOP("quibo", "moved permanently too many times"));
      return {};
    }
    currentUrl = v.location + UrlPath(currentUrl);
    v.location.clear();
  }
}

}  // namespace quibo
