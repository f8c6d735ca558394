// The general web request: one HTTP or HTTPS request with quibo's rules
// around it (default agent and header lines, cookie bookkeeping, the
// raw response header block, its own follow-up of a 301, and the conversion
// of UTF-8 bodies to GBK). The chat exchange calls WebRequest(url, WebMethod::kPost, body).
#pragma once

#include <functional>

#include "text/types.h"

namespace quibo {

class RequestStop;

// The caller's variables that a request reads and writes; a null pointer is
// "not given". Each is written only as its comment says; nothing is written
// when the request cannot be made at all (an unusable url).
struct WebRequestIo {
  // Cookie text sent as a Cookie line; given (non-null, an empty text counts)
  // it keeps the process-wide cookie store out and receives the merge of the
  // cookies the response set (MergeCookies).
  Text* cookies = nullptr;
  // Written: the cookies the response set, each followed by "; " (after the
  // merge's removal of spaces when `cookies` is given).
  Text* receivedCookies = nullptr;
  // Read and written: extra request header lines separated by "\r\n"; the
  // default lines are appended to it.
  Text* headers = nullptr;
  // Read and written: the value of the response's last line holding
  // "Location:"; when empty afterwards, it becomes the raw header block.
  Text* location = nullptr;
  // True: redirects are not followed by the HTTP client (a 301 still is:
  // WebRequest repeats the request itself, at most 20 times).
  bool noRedirect = false;
  // Read and written: the body bytes; when empty and a body is sent, it is
  // filled with the bytes of `postText`.
  Bytes* postBytes = nullptr;
  // Proxy "host:port" for http urls (https goes direct); the empty text means
  // no proxy.
  const Text* proxy = nullptr;
  // A unix-domain socket's path: the request (and each hop it follows) goes
  // over a connection to that socket instead of over TCP to the url's host;
  // the url still gives the Host line and the request's object, and no proxy
  // is used. Null or empty: TCP, as the url says.
  const Text* unixSocket = nullptr;
  // Written: the response's header block, status line and header lines each
  // ended by "\r\n"; 5000 spaces when no response arrived.
  Text* rawHeaders = nullptr;
  // Given, it takes the body piece by piece, on the request's thread, while a
  // response sent in chunks (a server's stream) arrives: joined, the pieces
  // are the body WebRequest then returns, converted as that is. A body framed
  // by its length or by the connection's end comes only as the result, as
  // every body does when this is not given. A request that fails after some
  // pieces (its body outgrew the cap) still returns empty Bytes.
  std::function<void(const Bytes& piece)> bodyPieces = {};
  // Read: a stop that, pulled, ends the request at once and shuts its
  // connection (pulled before, the request is not made). A request it ends
  // returns what of the body had arrived (the pieces passed on, joined, are
  // that), leaves no failure line and follows no 301.
  RequestStop* stop = nullptr;
  // Written: whether `stop` ended the request (false when it completed or
  // failed by itself, even if the stop was pulled afterwards).
  bool* stopped = nullptr;
};

// How WebRequest asks, as a number: 1 sends POST; any other value GET, with
// a body when it is not 0.
enum class WebMethod : int {
  kGet = 0,          // no body
  kPost = 1,         // `postText` as the body
  kGetWithBody = 2,  // GET carrying `postText` (as every other number does)
};

// Sends the request and returns the response body, converted from UTF-8 to
// GBK when "charset=utf-8" starts within its first 499 bytes or occurs in the
// header block. A 301 ("HTTP/1.1 301 Moved") is repeated at its Location
// followed by the current url's path, at most 20 times. Every failure gives
// empty Bytes; a failure, a body cut short and an HTTP status of 400 or more
// each leave one line on stderr (FailureLine) naming the url and why.
[[nodiscard]] Bytes WebRequest(const Text& url, WebMethod method = WebMethod::kGet,
                               const Text& postText = {}, WebRequestIo io = {});

}  // namespace quibo
