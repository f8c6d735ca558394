// WebRequest against a loopback server: every case checks the bytes that
// crossed the wire and the caller's variables afterwards.
#include "web/web_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/loopback_server.h"
#include "tests/support/test_folder.h"
#include "tests/support/wait_until.h"
#include "text/primitives.h"
#include "text/testing/bytes.h"
#include "web/cookie_store.h"
#include "web/request_rules.h"
#include "web/request_stop.h"
#include "web/testing.h"

namespace quibo {
namespace {

using test::BytesOf;
using test::LoopbackServer;
using test::OkReply;
using test::ReplyInTurn;
using test::RequestBody;
using test::RequestHead;
using test::RequestHeaderLines;
using test::RequestLine;
using test::ServerReply;

// The header lines whose name is `name`, case ignored.
std::vector<std::string> LinesNamed(const std::string& request, std::string_view name) {
  // A line counts only when the byte right after the name is a colon, so "X-User-Agent: x" is not
  // a User-Agent line. Both sides are lower-cased before they are compared. A bare "Expect:" still
  // matches, because the line is longer than the name.
  std::vector<std::string> found;
  for (const std::string& line : RequestHeaderLines(request)) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        LowerCase(line.substr(0, name.size())) == LowerCase(name)) {
      found.push_back(line);
    }
  }
  return found;
}

// A redirect reply with an empty body: the given status line, its Location line, and
// Content-Length 0, so the reply's end is known from its length.
ServerReply Redirect(std::string_view statusLine, std::string_view location) {
  return {.bytes = std::string(statusLine) + "\r\nLocation: " + std::string(location) +
                   "\r\nContent-Length: 0\r\n\r\n"};
}

// Everything written to stderr (file descriptor 2) while `run` runs.
std::string StderrDuring(const std::function<void()>& run) {
  // mkstemp replaces the XXXXXX with a unique suffix. The file is unlinked at once, so it vanishes
  // when its last descriptor is closed.
  char path[] = "/tmp/quibo-stderr-XXXXXX";
  const int file = mkstemp(path);
  // This marker text equals neither the empty text nor any failure line, so a test that compares
  // what was written fails instead of passing.
  if (file < 0) return "(no temporary file)";
  unlink(path);
  // stderr is flushed before and after the swap, so buffered output lands on the side of the swap
  // it was written on.
  fflush(stderr);
  // The original descriptor 2 is kept in `saved` and put back after `run`, whatever `run` wrote.
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  run();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written;
  char buffer[4096];
  // Writing left the shared offset at the end of the file, so it is rewound before the file is
  // read back.
  lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) written.append(buffer, size_t(n));
  close(file);
  return written;
}

class WebRequestTest : public testing::Test {
 protected:
  // Each test starts with an empty process-wide cookie store, so a cookie that one test's server
  // set never reaches another test's requests.
  void SetUp() override { ClearCookieStoreForTesting(); }
};

TEST_F(WebRequestTest, ChatCallSendsExactlyTheDefaultRequest) {
  LoopbackServer server(ReplyInTurn({OkReply("%E4%BD%A0")}));
  const Text url = server.Url("/ajax.php");
  const Text host = server.HostAndPort();
  Text headers;
  Bytes postBytes;
  // `headers` and `postBytes` both start empty. Afterwards they hold the default lines that were
  // added and the bytes of the post text.
  const Bytes body = WebRequest(url, WebMethod::kPost, "para=%41%42",
                                {.headers = &headers, .postBytes = &postBytes});

  EXPECT_EQ(body, BytesOf("%E4%BD%A0"));
  ASSERT_EQ(server.Requests().size(), 1u);
  // The whole request, byte for byte: the order of the lines, and Content-Length 11 for the 11
  // bytes of "para=%41%42".
  const std::string expected =
      "POST /ajax.php HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + kDefaultAgent +
      "\r\nReferer: " + url +
      "\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\npara=%41%42";
  EXPECT_EQ(server.Requests()[0], expected);
  // The written `headers` hold only the added default lines: Referer, Accept, Accept-Language and
  // Content-Type. Host, User-Agent and Content-Length go on the wire but are not written back.
  EXPECT_EQ(headers, "Referer: " + url +
                         "\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: "
                         "application/x-www-form-urlencoded");
  EXPECT_EQ(postBytes, BytesOf("para=%41%42"));

  // The plain call of the chat exchange sends the same bytes.
  EXPECT_EQ(WebRequest(url, WebMethod::kPost, "para=%41%42"), BytesOf("%E4%BD%A0"));
  EXPECT_EQ(server.Requests().at(1), expected);
}

// Over a unix-domain socket the request is the same, byte for byte, as over
// TCP to the url's host: the socket changes the road, not the message. A
// proxy is not taken; a socket nobody serves fails as a refused connection
// does, and the failure line names the socket.
TEST_F(WebRequestTest, AUnixSocketCarriesTheSameRequest) {
  // The socket file is made inside a test folder, and the test stops at once if the folder could
  // not be made.
  test::TestFolder folder;
  ASSERT_TRUE(folder.Made());
  const Text socket = folder.Path("robot.sock");
  LoopbackServer server(ReplyInTurn({OkReply("%E4%BD%A0")}), test::OnUnixSocket{socket});
  const Text url = "http://localhost/ajax.php";
  const Text proxy = "127.0.0.1:9";  // nothing listens: taking it would fail
  const struct {
    const char* name;
    const Text* proxy;
  } cases[] = {{"direct", nullptr}, {"a proxy given", &proxy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.Requests().size();
    // Both rows must get the answer over the socket, which means a given proxy is never taken.
    EXPECT_EQ(
        WebRequest(url, WebMethod::kPost, "para=%41%42", {.proxy = c.proxy, .unixSocket = &socket}),
        BytesOf("%E4%BD%A0"));
    ASSERT_EQ(server.Requests().size(), before + 1);
    // The Host line comes from the url ("localhost"), not from the socket path. The body is the
    // same 11 bytes as over TCP.
    EXPECT_EQ(server.Requests().back(),
              std::string("POST /ajax.php HTTP/1.1\r\nHost: localhost\r\nUser-Agent: ") +
                  kDefaultAgent + "\r\nReferer: " + url +
                  "\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\npara=%41%42");
  }

  // A path inside the folder that no socket is bound to.
  const Text missing = folder.Path("nobody-here.sock");
  Text rawHeaders;
  // The body starts non-empty, so the test sees the failure replace it with empty Bytes.
  Bytes body = BytesOf("stale");
  const std::string said = StderrDuring([&] {
    body = WebRequest(url, WebMethod::kPost, "para=%41",
                      {.unixSocket = &missing, .rawHeaders = &rawHeaders});
  });
  EXPECT_EQ(body, Bytes());
  // No response arrived, so rawHeaders reads as the 5000-space block.
  EXPECT_EQ(rawHeaders, BlankText(5000));
  // The failure line names the url followed by " (unix:<path>)", as Where builds it.
  EXPECT_EQ(said, "quibo: " + url + " (unix:" + missing + "): no such socket\n");
}

// Each row gives a method, the request line expected for it, and whether "k=v" must go out as the
// body.
TEST_F(WebRequestTest, MethodChoosesVerbAndBody) {
  const struct {
    WebMethod method;
    std::string requestLine;
    bool hasBody;
  } cases[] = {{WebMethod::kGet, "GET /m HTTP/1.1", false},
               {WebMethod::kPost, "POST /m HTTP/1.1", true},
               {WebMethod::kGetWithBody, "GET /m HTTP/1.1", true},
               {static_cast<WebMethod>(-3), "GET /m HTTP/1.1", true}};
  for (const auto& c : cases) {
    LoopbackServer server(ReplyInTurn({OkReply("")}));
    Bytes postBytes;
    (void)WebRequest(server.Url("/m"), c.method, "k=v", {.postBytes = &postBytes});
    ASSERT_EQ(server.Requests().size(), 1u) << "method " << static_cast<int>(c.method);
    const std::string request = server.Requests()[0];
    EXPECT_EQ(RequestLine(request), c.requestLine) << "method " << static_cast<int>(c.method);
    EXPECT_EQ(RequestBody(request), c.hasBody ? "k=v" : "")
        << "method " << static_cast<int>(c.method);
    EXPECT_EQ(LinesNamed(request, "Content-Length").size(), c.hasBody ? 1u : 0u)
        << "method " << static_cast<int>(c.method);
    // Exactly one Content-Type line is expected in every row, GET without a body included, because
    // the default lines add it whatever the method.
    EXPECT_EQ(LinesNamed(request, "Content-Type"),
              std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"})
        << "method " << static_cast<int>(c.method);
    // `postBytes` is filled from the post text only when a body went out. For kGet it stays empty.
    EXPECT_EQ(postBytes, c.hasBody ? BytesOf("k=v") : Bytes())
        << "method " << static_cast<int>(c.method);
  }
}

TEST_F(WebRequestTest, PostBytesGivenWinOverPostText) {
  LoopbackServer server(ReplyInTurn({OkReply("")}));
  // The given bytes hold a 0 byte, which the post text, a Text, could not carry. They win over
  // "ignored" and are left as they were.
  Bytes postBytes = {'a', 0, 'b'};
  (void)WebRequest(server.Url("/"), WebMethod::kPost, "ignored", {.postBytes = &postBytes});
  // The string is built with an explicit length of 3, so the 0 byte inside it is kept in the
  // comparison.
  EXPECT_EQ(RequestBody(server.Requests().at(0)), std::string("a\0b", 3));
  EXPECT_EQ(postBytes, (Bytes{'a', 0, 'b'}));
}

TEST_F(WebRequestTest, HeaderTextOnTheWire) {
  const struct {
    const char* name;
    Text headers;
    std::vector<std::string> agentLines;  // the User-Agent lines sent
    std::vector<std::string> mustSend;    // further lines that must be sent, in order
  } cases[] = {
      {"default agent", "", {std::string("User-Agent: ") + kDefaultAgent}, {}},
      {"caller's agent line in lower case, once",
       "user-agent: Tester\r\n",
       {"user-agent: Tester"},
       {}},
      {"agent line without a break", "User-Agent: Tester", {"User-Agent: Tester"}, {}},
      {"empty agent: no agent line", "X-User-Agent:", {}, {"X-User-Agent:"}},
      {"lower-case referer is sent beside the Referer line",
       "referer: x",
       {std::string("User-Agent: ") + kDefaultAgent},
       {"referer: x", "Referer: http://"}},
      {"empty line kept out, empty value sent as written",
       "A: 1\r\n\r\nX-Empty:\r\nB: 2",
       {std::string("User-Agent: ") + kDefaultAgent},
       {"A: 1", "X-Empty:", "B: 2"}},
      {"a lone LF cannot start a header",
       "A: 1\nX-Injected: 2",
       {std::string("User-Agent: ") + kDefaultAgent},
       {"A: 1 X-Injected: 2"}},
      {"a caller's Accept is the only one",
       "accept: text/plain",
       {std::string("User-Agent: ") + kDefaultAgent},
       {"accept: text/plain", "Accept: */*"}},
  };
  for (const auto& c : cases) {
    LoopbackServer server(ReplyInTurn({OkReply("")}));
    Text headers = c.headers;
    (void)WebRequest(server.Url("/"), WebMethod::kGet, "", {.headers = &headers});
    ASSERT_EQ(server.Requests().size(), 1u) << c.name;
    const std::string request = server.Requests()[0];
    EXPECT_EQ(LinesNamed(request, "User-Agent"), c.agentLines) << c.name << "\n" << request;
    const std::vector<std::string> lines = RequestHeaderLines(request);
    // `next` moves on only when the expected prefix at `next` starts the current line, so the
    // expected lines must appear as an ordered subsequence of the sent lines.
    size_t next = 0;
    for (const std::string& line : lines) {
      if (next < c.mustSend.size() && line.starts_with(c.mustSend[next])) ++next;
    }
    // gtest builds the streamed message only when the counts differ, and `next` is then below the
    // size, so `c.mustSend[next]` stays in range.
    EXPECT_EQ(next, c.mustSend.size()) << c.name << ": missing \"" << c.mustSend[next] << "\" in\n"
                                       << request;
    // No row may produce an X-Injected line. In the lone-LF row, the LF turns into a space inside
    // the line "A: 1 X-Injected: 2".
    EXPECT_TRUE(LinesNamed(request, "X-Injected").empty()) << c.name;
    // Whatever the caller's text holds, the request sends no Expect line and exactly one Host
    // line.
    EXPECT_TRUE(LinesNamed(request, "Expect").empty()) << c.name;
    EXPECT_EQ(LinesNamed(request, "Host").size(), 1u) << c.name;
    EXPECT_TRUE(headers.starts_with(c.headers)) << c.name << ": the caller's text is kept as is";
  }
}

TEST_F(WebRequestTest, NoHeaderOfTheClientLibraryJoinsTheCallersLines) {
  // The default lines are looked for anywhere in the text, so these texts get
  // no Accept or Content-Type line of their own; none may appear from below.
  const struct {
    const char* name;
    Text headers;
    WebMethod method;
    const char* absent;
  } cases[] = {
      {"Accept inside another name", "My-Accept: a", WebMethod::kGet, "Accept"},
      {"Content-Type inside another name, with a body", "X-Content-Type: c", WebMethod::kPost,
       "Content-Type"},
      {"no Expect line", "", WebMethod::kPost, "Expect"},
      {"no Proxy-Connection line", "", WebMethod::kGet, "Proxy-Connection"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(ReplyInTurn({OkReply("")}));
    Text headers = c.headers;
    (void)WebRequest(server.Url("/"), c.method, "b=1", {.headers = &headers});
    const std::string request = server.Requests().at(0);
    EXPECT_TRUE(LinesNamed(request, c.absent).empty()) << c.name << "\n" << request;
    // The body is checked as well: only the GET row leaves "b=1" unsent.
    EXPECT_EQ(RequestBody(request), c.method == WebMethod::kGet ? "" : "b=1") << c.name;
  }
}

TEST_F(WebRequestTest, CookieLineFollowsRedirectsToTheSameOriginOnly) {
  // Each loopback server has its own port, so `other` is a different origin from `crossing`.
  LoopbackServer other(ReplyInTurn({OkReply("other")}));
  LoopbackServer crossing(ReplyInTurn({Redirect("HTTP/1.1 302 Found", other.Url("/o"))}));
  // `same` answers its first request with a relative Location ("/next") and its second with
  // "same".
  LoopbackServer same(ReplyInTurn({Redirect("HTTP/1.1 302 Found", "/next"), OkReply("same")}));
  Text cookies = "a=1";
  EXPECT_EQ(WebRequest(crossing.Url("/start"), WebMethod::kGet, "", {.cookies = &cookies}),
            BytesOf("other"));
  // The given cookie text goes out unchanged as the first request's Cookie line.
  EXPECT_EQ(LinesNamed(crossing.Requests().at(0), "Cookie"),
            std::vector<std::string>{"Cookie: a=1"});
  ASSERT_EQ(other.Requests().size(), 1u);
  // The client follows the 302 to the other origin itself, and that request carries no Cookie
  // line.
  EXPECT_TRUE(LinesNamed(other.Requests()[0], "Cookie").empty()) << other.Requests()[0];

  EXPECT_EQ(WebRequest(same.Url("/start"), WebMethod::kGet, "", {.cookies = &cookies}),
            BytesOf("same"));
  ASSERT_EQ(same.Requests().size(), 2u);
  EXPECT_EQ(RequestLine(same.Requests()[1]), "GET /next HTTP/1.1");
  // The follow-up on the same origin keeps the Cookie line, and its request line shows the
  // relative Location resolved against the server.
  EXPECT_EQ(LinesNamed(same.Requests()[1], "Cookie"), std::vector<std::string>{"Cookie: a=1"});
}

TEST_F(WebRequestTest, LineBreaksInTheCookieTextStayInsideTheCookieLine) {
  LoopbackServer server(ReplyInTurn({OkReply("")}));
  // The CR and LF both become spaces: "a=1\r\nX-Injected: 1" goes out as "a=1  X-Injected: 1",
  // with two spaces, all on the one Cookie line.
  Text cookies = "a=1\r\nX-Injected: 1";
  (void)WebRequest(server.Url("/"), WebMethod::kGet, "", {.cookies = &cookies});
  const std::string request = server.Requests().at(0);
  EXPECT_EQ(LinesNamed(request, "Cookie"), std::vector<std::string>{"Cookie: a=1  X-Injected: 1"});
  EXPECT_TRUE(LinesNamed(request, "X-Injected").empty()) << request;
}

TEST_F(WebRequestTest, LocationRule) {
  const struct {
    const char* name;
    std::string reply;
    Text locationBefore;
    bool wantRawHeaders;  // location ends as the raw header block
    Text want;
  } cases[] = {
      {"Location line", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", "",
       false, "/next"},
      {"Content-Location line",
       "HTTP/1.1 200 OK\r\nContent-Location: /a\r\nContent-Length: 0\r\n\r\n", "", false, "/a"},
      {"no line, empty before: the raw headers", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "",
       true, ""},
      {"no line, kept when given", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "kept", false,
       "kept"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(ReplyInTurn({{.bytes = c.reply}}));
    Text location = c.locationBefore;
    Text rawHeaders;
    (void)WebRequest(server.Url("/"), WebMethod::kGet, "",
                     {.location = &location, .noRedirect = true, .rawHeaders = &rawHeaders});
    // rawHeaders is the reply minus the last "\r\n" that closes the block. Every line, the status
    // line included, keeps its own "\r\n".
    EXPECT_EQ(rawHeaders, c.reply.substr(0, c.reply.size() - 2)) << c.name;
    // "Content-Location: /a" counts as a Location line, since the rule looks for "Location:"
    // inside a line. When no line is found, an empty location becomes the whole block, and a
    // non-empty one is kept.
    EXPECT_EQ(location, c.wantRawHeaders ? rawHeaders : c.want) << c.name;
  }
}

TEST_F(WebRequestTest, SetCookieLinesAreGathered) {
  LoopbackServer server(ReplyInTurn(
      {OkReply("", "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nset-cookie: c=3;\r\n")}));
  // `received` starts as "stale", which shows that it is overwritten, not appended to.
  Text received = "stale";
  (void)WebRequest(server.Url("/"), WebMethod::kGet, "", {.receivedCookies = &received});
  EXPECT_EQ(received, "a=1; ; ");
}

TEST_F(WebRequestTest, GivenCookiesAreSentAndMerged) {
  LoopbackServer server(ReplyInTurn({OkReply("", "Set-Cookie: b=3; path=/\r\n")}));
  Text cookies = "old=1; b=2";
  Text received;
  (void)WebRequest(server.Url("/"), WebMethod::kGet, "",
                   {.cookies = &cookies, .receivedCookies = &received});
  // The given text goes out exactly as written, before any merge.
  EXPECT_EQ(LinesNamed(server.Requests().at(0), "Cookie"),
            std::vector<std::string>{"Cookie: old=1; b=2"});
  // The merge puts the response's b=3 first in place of the given b=2 and keeps old=1 after it.
  // The "path=/" attribute does not enter the cookie text.
  EXPECT_EQ(cookies, "b=3; old=1");
  // With cookies given, the merge also strips spaces from the received text, so "b=3; " comes back
  // as "b=3;".
  EXPECT_EQ(received, "b=3;");
}

TEST_F(WebRequestTest, ProcessCookieStoreServesRequestsWithoutCookies) {
  LoopbackServer server(ReplyInTurn({OkReply("", "Set-Cookie: s=1; Path=/\r\n"), OkReply("")}));
  (void)WebRequest(server.Url("/set"));
  (void)WebRequest(server.Url("/again"));
  Text given = "";
  (void)WebRequest(server.Url("/given"), WebMethod::kGet, "", {.cookies = &given});
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_TRUE(LinesNamed(server.Requests()[0], "Cookie").empty());
  // The first request had no cookie text, so the store kept the cookie its reply set, and the
  // second request sends it.
  EXPECT_EQ(LinesNamed(server.Requests()[1], "Cookie"), std::vector<std::string>{"Cookie: s=1"});
  EXPECT_TRUE(LinesNamed(server.Requests()[2], "Cookie").empty())
      << "a request with its own cookie text leaves the store out";
  EXPECT_EQ(given, "");
}

TEST_F(WebRequestTest, CookieStoreForgetsDeletedCookies) {
  LoopbackServer server(
      ReplyInTurn({OkReply("", "Set-Cookie: s=1; Path=/\r\n"),
                   OkReply("", "Set-Cookie: s=; Path=/; Max-Age=0\r\n"), OkReply("")}));
  (void)WebRequest(server.Url("/set"));
  (void)WebRequest(server.Url("/delete"));
  (void)WebRequest(server.Url("/after"));
  // The deleting request itself still carries s=1. Only the request after it goes without.
  EXPECT_EQ(LinesNamed(server.Requests().at(1), "Cookie"), std::vector<std::string>{"Cookie: s=1"});
  EXPECT_TRUE(LinesNamed(server.Requests().at(2), "Cookie").empty()) << server.Requests()[2];
}

// One redirect answered to the first request, and what reaches its target.
// The method rules are libcurl's and RFC 9110's: 301, 302 and 303 after a
// POST go on as a GET without body, 303 always does, and 307 and 308 repeat
// the request as it was. With noRedirect the 3xx reply itself is the answer,
// except an HTTP/1.1 301, which WebRequest repeats at its Location followed by
// the current path, keeping the method, the body and the first Referer line.
TEST_F(WebRequestTest, RedirectsGoOnWithTheMethodAndBodyTheirStatusAllows) {
  const struct {
    const char* statusLine;
    WebMethod method;
    bool noRedirect;
    const char* locationPath;     // after the target's "http://127.0.0.1:<port>"
    const char* nextRequestLine;  // what the target saw; "" when nothing reached it
    const char* nextBody;
  } cases[] = {
      {"HTTP/1.1 301 Moved Permanently", WebMethod::kGet, false, "/t?q", "GET /t?q HTTP/1.1", ""},
      {"HTTP/1.1 301 Moved Permanently", WebMethod::kPost, false, "/t?q", "GET /t?q HTTP/1.1", ""},
      {"HTTP/1.1 302 Found", WebMethod::kGet, false, "/t?q", "GET /t?q HTTP/1.1", ""},
      {"HTTP/1.1 302 Found", WebMethod::kPost, false, "/t?q", "GET /t?q HTTP/1.1", ""},
      {"HTTP/1.1 303 See Other", WebMethod::kPost, false, "/t?q", "GET /t?q HTTP/1.1", ""},
      {"HTTP/1.1 307 Temporary Redirect", WebMethod::kPost, false, "/t?q", "POST /t?q HTTP/1.1",
       "x=1"},
      {"HTTP/1.1 308 Permanent Redirect", WebMethod::kPost, false, "/t?q", "POST /t?q HTTP/1.1",
       "x=1"},
      {"HTTP/1.1 301 Moved Permanently", WebMethod::kGet, true, "", "GET /p/q?x=1 HTTP/1.1", ""},
      {"http/1.1 301 moved permanently", WebMethod::kGet, true, "", "GET /p/q?x=1 HTTP/1.1", ""},
      // WebRequest's own repetition keeps a POST, as RFC 9110 allows after a 301.
      {"HTTP/1.1 301 Moved Permanently", WebMethod::kPost, true, "", "POST /p/q?x=1 HTTP/1.1",
       "x=1"},
      {"HTTP/1.0 301 Moved Permanently", WebMethod::kGet, true, "", "", ""},
      {"HTTP/1.1 302 Moved Temporarily", WebMethod::kGet, true, "/t?q", "", ""},
      {"HTTP/1.1 302 Found", WebMethod::kPost, true, "/t?q", "", ""},
      {"HTTP/1.1 303 See Other", WebMethod::kPost, true, "/t?q", "", ""},
      {"HTTP/1.1 307 Temporary Redirect", WebMethod::kPost, true, "/t?q", "", ""},
      {"HTTP/1.1 308 Permanent Redirect", WebMethod::kPost, true, "/t?q", "", ""},
  };
  // The target's header block as rawHeaders must read after a followed redirect: Content-Length 7
  // for "arrived", then its cookie line.
  const std::string finalBlock =
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nSet-Cookie: t=1; path=/\r\n";
  for (const auto& c : cases) {
    // The row label for failure messages: the status line, the method, and whether noRedirect was
    // set.
    const std::string row = std::string(c.statusLine) +
                            (c.method == WebMethod::kPost ? " after a POST" : " after a GET") +
                            (c.noRedirect ? ", noRedirect set" : "");
    LoopbackServer target(ReplyInTurn({OkReply("arrived", "Set-Cookie: t=1; path=/\r\n")}));
    const std::string location = target.Url("") + c.locationPath;
    // The redirect carries its own cookie and the 5-byte body "moved". That body is the answer
    // whenever nothing is followed.
    const std::string redirectBlock = std::string(c.statusLine) + "\r\nLocation: " + location +
                                      "\r\nSet-Cookie: first=1; path=/\r\nContent-Length: 5\r\n";
    LoopbackServer server(ReplyInTurn({{.bytes = redirectBlock + "\r\nmoved"}}));
    Text received, rawHeaders, locationSeen;
    const Bytes body = WebRequest(server.Url("/p/q?x=1"), c.method, "x=1",
                                  {.receivedCookies = &received,
                                   .location = &locationSeen,
                                   .noRedirect = c.noRedirect,
                                   .rawHeaders = &rawHeaders});
    // The first server is asked exactly once in every row. Whatever follows, whether by the client
    // or by WebRequest's 301 repetition, goes to the target.
    ASSERT_EQ(server.Requests().size(), 1u) << row;
    const std::vector<std::string> reached = target.Requests();
    // An HTTP/1.0 301 is not repeated, though the lower-case HTTP/1.1 one is. Under noRedirect it
    // comes back as the answer, like the other 3xx rows.
    if (*c.nextRequestLine == '\0') {
      // The redirect itself is the answer, its body and header lines included.
      EXPECT_TRUE(reached.empty()) << row;
      EXPECT_EQ(body, BytesOf("moved")) << row;
      EXPECT_EQ(rawHeaders, redirectBlock) << row;
      EXPECT_EQ(received, "first=1; ") << row;
      EXPECT_EQ(locationSeen, location) << row;
      continue;
    }
    ASSERT_EQ(reached.size(), 1u) << row;
    EXPECT_EQ(RequestLine(reached[0]), c.nextRequestLine) << row;
    EXPECT_EQ(RequestBody(reached[0]), c.nextBody) << row;
    // Every hop keeps the Referer line of the first request, with the first url, not the url of
    // the hop.
    EXPECT_EQ(LinesNamed(reached[0], "Referer"),
              std::vector<std::string>{"Referer: " + server.Url("/p/q?x=1")})
        << row << ": the next request keeps the first Referer line";
    EXPECT_EQ(body, BytesOf("arrived")) << row;
    // After a followed redirect, each written variable describes the final response only. The
    // first reply's cookie is gone from `received`, and since the final reply has no Location
    // line, `locationSeen` falls back to its header block.
    EXPECT_EQ(rawHeaders, finalBlock) << row << ": only the final response's block";
    EXPECT_EQ(received, "t=1; ") << row;
    EXPECT_EQ(locationSeen, finalBlock) << row << ": the final response has no Location";
  }
}

// A server that redirects every request to itself: the client gives up after
// 20 hops of its own, WebRequest after 20 repetitions of a 301 under
// noRedirect, each leaving the variables as that failure leaves them.
TEST_F(WebRequestTest, EndlessRedirectsFailAfterTwentyRepetitions) {
  const struct {
    const char* statusLine;
    bool noRedirect;
    const char* selfPath;
    bool blankHeaders;  // the header block reads as if no response arrived
  } cases[] = {
      {"HTTP/1.1 301 Moved Permanently", true, "", false},
      {"HTTP/1.1 302 Found", false, "/again", true},
      {"HTTP/1.1 301 Moved Permanently", false, "/again", true},
  };
  for (const auto& c : cases) {
    const std::string row = std::string(c.statusLine) + (c.noRedirect ? ", noRedirect set" : "");
    std::string selfUrl;
    // Every request is answered with a redirect to selfUrl. The lambda captures selfUrl by
    // reference because the url can only be built once the server exists and has its port.
    LoopbackServer looping(
        [&selfUrl, &c](const std::string&) { return Redirect(c.statusLine, selfUrl); });
    // With selfPath empty, the Location is the bare origin and each repetition appends the current
    // path "/x", so every hop asks the same url.
    selfUrl = looping.Url(c.selfPath);
    Text location, rawHeaders;
    const Bytes body =
        WebRequest(looping.Url("/x"), WebMethod::kGet, "",
                   {.location = &location, .noRedirect = c.noRedirect, .rawHeaders = &rawHeaders});
    EXPECT_EQ(body, Bytes()) << row;
    // 21 requests in each row. Under noRedirect, WebRequest's loop makes repetitions 0 to 20 and
    // gives up at the 20th. When the client follows by itself, its 20 hops after the first request
    // give the same count.
    EXPECT_EQ(looping.Requests().size(), 21u) << row << ": the first request and 20 repetitions";
    // When the client's own following gives up, no header block survives and rawHeaders reads as
    // 5000 spaces. When WebRequest gives up, the last 301's block and its Location stay written.
    if (c.blankHeaders) {
      EXPECT_EQ(rawHeaders, BlankText(5000)) << row;
    } else {
      EXPECT_TRUE(rawHeaders.starts_with(std::string(c.statusLine) + "\r\n")) << row;
      EXPECT_EQ(location, selfUrl) << row << ": as the last repetition left it";
    }
  }
}

// Only the lower-case "charset=utf-8" triggers the conversion: the six UTF-8 bytes become the four
// bytes in `gbk`. Upper case, or no charset at all, returns the bytes unchanged.
TEST_F(WebRequestTest, Utf8BodyIsConvertedWhenTheCharsetIsNamed) {
  const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
  const Bytes gbk = {0xC4, 0xE3, 0xBA, 0xC3};
  const struct {
    const char* name;
    std::string headerLines;
    Bytes want;
  } cases[] = {
      {"named in the headers", "Content-Type: text/plain; charset=utf-8\r\n", gbk},
      {"upper case does not count", "Content-Type: text/plain; charset=UTF-8\r\n", BytesOf(utf8)},
      {"not named", "", BytesOf(utf8)},
  };
  for (const auto& c : cases) {
    LoopbackServer server(ReplyInTurn({OkReply(utf8, c.headerLines)}));
    EXPECT_EQ(WebRequest(server.Url("/")), c.want) << c.name;
  }
}

// The pieces a request's body came in.
struct Pieces {
  std::vector<Bytes> taken;
  // Joins the pieces in the order they were taken, so the result can be compared with the body
  // returned whole.
  [[nodiscard]] Bytes Joined() const {
    Bytes joined;
    for (const Bytes& piece : taken) joined.insert(joined.end(), piece.begin(), piece.end());
    return joined;
  }
};

TEST_F(WebRequestTest, AStreamedBodyReachesItsTakerWhileItIsStillArriving) {
  // The second chunk leaves only once the first has reached the taker.
  std::promise<void> firstTaken;
  // A shared_future, so the server's hook can wait on it while the taker sets the promise on the
  // request's thread.
  std::shared_future<void> taken = firstTaken.get_future().share();
  bool takenBeforeTheRest = false;
  // The reply names charset=utf-8, so both the pieces and the returned body are converted. The
  // character split across the second and third chunks comes out as the two bytes the expected
  // body shows.
  ServerReply reply = test::ChunkedReply({"%E4%BD%A0%E5", "%A5%BD and so on\xE4\xBD", "\xA0 ok"},
                                         "Content-Type: text/plain; charset=utf-8\r\n");
  // `before` runs ahead of the second chunk and waits up to 30 s for the first piece to be taken.
  // It records whether the piece came in time instead of failing inside the server.
  reply.pieces[1].before = [&] {
    takenBeforeTheRest = taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  // The second chunk ends inside a character: it must not be passed on broken.
  LoopbackServer server(ReplyInTurn({reply}));
  Pieces pieces;
  const Bytes body = WebRequest(server.Url("/"), WebMethod::kPost, "para=x",
                                {.bodyPieces = [&](const Bytes& piece) {
                                  // The promise is set only at the first piece, since a second
                                  // set_value on the same promise would throw.
                                  if (pieces.taken.empty()) firstTaken.set_value();
                                  pieces.taken.push_back(piece);
                                }});
  EXPECT_TRUE(takenBeforeTheRest);
  EXPECT_EQ(body, BytesOf("%E4%BD%A0%E5%A5%BD and so on\xC4\xE3 ok"));
  EXPECT_EQ(pieces.Joined(), body);
  // At least two pieces came, so the body was passed on while it arrived, not as one piece at the
  // end.
  ASSERT_GE(pieces.taken.size(), 2u);
  // Everything but the last byte, which a mark could have followed.
  EXPECT_EQ(pieces.taken[0], BytesOf("%E4%BD%A0%E"));
}

TEST_F(WebRequestTest, OnlyAStreamedFinalBodyComesInPieces) {
  const struct {
    const char* name;
    std::vector<ServerReply> replies;
    bool noRedirect = false;
    Bytes body;
    bool inPieces;
  } cases[] = {
      {"a body with a length comes whole",
       {OkReply("whole body")},
       false,
       BytesOf("whole body"),
       false},
      {"a body ended by the close comes whole",
       {{.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close"}},
       false,
       BytesOf("until the close"),
       false},
      {"a 301 WebRequest repeats gives no pieces of its own",
       {{.bytes = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://{HOST}\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\n\r\n"},
        test::ChunkedReply({"the ", "answer"})},
       true,
       BytesOf("the answer"),
       true},
      {"a followed redirect gives none either",
       {Redirect("HTTP/1.1 302 Found", "/next"), test::ChunkedReply({"streamed"})},
       false,
       BytesOf("streamed"),
       true},
      {"an error's streamed body comes in pieces",
       {[] {
         // Starts from a chunked 200 reply and turns it into a 404 by replacing the six bytes at
         // offset 9, just past "HTTP/1.1 ", with "404 Not Found".
         ServerReply reply = test::ChunkedReply({"no such ", "thing"});
         reply.bytes.replace(9, 6, "404 Not Found");
         return reply;
       }()},
       false,
       BytesOf("no such thing"),
       true},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<LoopbackServer> server = test::ServerAnsweringAsItself(c.replies);
    Pieces pieces;
    const Bytes body =
        WebRequest(server->Url("/"), WebMethod::kGet, "",
                   {.noRedirect = c.noRedirect,
                    .bodyPieces = [&](const Bytes& piece) { pieces.taken.push_back(piece); }});
    EXPECT_EQ(body, c.body) << c.name;
    // When pieces are expected, they must join to exactly the returned body. So neither the 301's
    // chunked "moved" nor the 302's body reached the taker; only the final streamed reply did.
    // Whole bodies never call the taker.
    EXPECT_EQ(pieces.Joined(), c.inPieces ? c.body : Bytes()) << c.name;
  }
}

TEST_F(WebRequestTest, RefusedConnectionEmptiesTheBodyAndBlanksTheHeaders) {
  // A server made and destroyed inside the block leaves a loopback port that nothing listens on
  // afterwards.
  int closedPort = 0;
  {
    LoopbackServer gone(ReplyInTurn({}));
    closedPort = gone.Port();
  }
  const Text url = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  Text location, received = "stale", headers, rawHeaders;
  Bytes postBytes;
  Text cookies = "a=1";
  const Bytes body = WebRequest(url, WebMethod::kPost, "p=1",
                                {.cookies = &cookies,
                                 .receivedCookies = &received,
                                 .headers = &headers,
                                 .location = &location,
                                 .postBytes = &postBytes,
                                 .rawHeaders = &rawHeaders});
  // Unlike an unusable url, a refused connection writes the variables. rawHeaders, and with no
  // Location found location too, become 5000 spaces. `received` is emptied, the given cookies
  // stay, `headers` gain the default lines, and `postBytes` gets the body.
  EXPECT_EQ(body, Bytes());
  EXPECT_EQ(rawHeaders, BlankText(5000));
  EXPECT_EQ(location, BlankText(5000));
  EXPECT_EQ(received, "");
  EXPECT_EQ(cookies, "a=1");
  EXPECT_TRUE(headers.starts_with("Referer: " + url)) << headers;
  EXPECT_EQ(postBytes, BytesOf("p=1"));
}

TEST_F(WebRequestTest, UnusableUrlWritesNothing) {
  // None of these urls can be requested: the empty url, a query with no path after the host, a
  // space in the host, a port above 65535, and CR or LF that would split the request.
  const Text urls[] = {"",
                       "http://a.b?x=1",
                       "http://a b/",
                       "http://127.0.0.1:70000/",
                       "http://127.0.0.1/x\r\nX-Injected: 1",
                       "http://127.0.0.1/x\ny"};
  for (const Text& url : urls) {
    Text location = "L", received = "R", headers = "H: 1", rawHeaders = "W";
    Bytes postBytes;
    EXPECT_EQ(WebRequest(url, WebMethod::kPost, "p",
                         {.receivedCookies = &received,
                          .headers = &headers,
                          .location = &location,
                          .postBytes = &postBytes,
                          .rawHeaders = &rawHeaders}),
              Bytes())
        << "url \"" << url << "\"";
    // All four texts are checked in one comparison: none of them was written.
    EXPECT_EQ(location + received + headers + rawHeaders, "LRH: 1W") << "url \"" << url << "\"";
    // `postBytes` stays empty; it is not filled from the post text "p".
    EXPECT_TRUE(postBytes.empty()) << "url \"" << url << "\"";
  }
}

TEST_F(WebRequestTest, FailedRequestLeavesOneLineOnStderr) {
  using namespace std::chrono_literals;
  int closedPort = 0;
  {
    LoopbackServer gone(ReplyInTurn({}));
    closedPort = gone.Port();
  }
  // Rows cover: no output on success, a refusal, a stall, status 500 with its body still returned,
  // a body shorter than its Content-Length returned as far as it came, two Content-Length values
  // giving no body, and a url whose control bytes and bytes from 0x7F up are printed
  // percent-encoded.
  const struct {
    const char* name;
    std::optional<ServerReply> reply;  // none: nothing listens
    std::string path;
    std::string line;  // "{URL}" stands for the url asked for
    Bytes body;
  } cases[] = {
      {"completed: nothing", OkReply("hi"), "/ajax.php", "", BytesOf("hi")},
      {"refused", std::nullopt, "/ajax.php", "quibo: {URL}: connection refused\n", {}},
      {"stalled",
       ServerReply{.bytes = "", .after = ServerReply::After::kStall},
       "/ajax.php",
       "quibo: {URL}: timed out\n",
       {}},
      {"HTTP status, the body still returned",
       ServerReply{.bytes = "HTTP/1.1 500 \x1B[2J\r\nContent-Length: 4\r\n\r\noops"}, "/ajax.php",
       "quibo: {URL}: HTTP status 500\n", BytesOf("oops")},
      {"body cut short", ServerReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut"},
       "/ajax.php", "quibo: {URL}: reply cut short\n", BytesOf("cut")},
      {"reply not to be trusted",
       ServerReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
       "/ajax.php",
       "quibo: {URL}: conflicting or invalid Content-Length\n",
       {}},
      {"control bytes in the url stay off the terminal",
       OkReply("hi"),
       "/x\x1B[2J\r\nX: 1\x7F\xC4\xE3",
       "quibo: http://127.0.0.1:{PORT}/x%1B[2J%0D%0AX: 1%7F%C4%E3: unusable address\n",
       {}},
  };
  // Shortened timeouts keep the stalled row from waiting the default time. The defaults are set
  // back after the loop.
  SetWebTimeoutsForTesting(5s, 1s);
  for (const auto& c : cases) {
    std::optional<LoopbackServer> server;
    // A row without a reply gets no server and uses the closed port from above.
    if (c.reply) server.emplace(ReplyInTurn({*c.reply}));
    const std::string port = std::to_string(server ? server->Port() : closedPort);
    const Text url = "http://127.0.0.1:" + port + c.path;
    Bytes body;
    const std::string written =
        StderrDuring([&] { body = WebRequest(url, WebMethod::kPost, "para=%41"); });
    std::string line = c.line;
    // Fills in "{URL}" and "{PORT}", once each, in the expected line.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{URL}", url},
                                      std::pair<std::string, std::string>{"{PORT}", port}}) {
      if (const size_t at = line.find(mark); at != std::string::npos)
        line.replace(at, mark.size(), value);
    }
    EXPECT_EQ(written, line) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
  SetWebTimeoutsForTesting(kDefaultConnectTimeout, kDefaultIdleTimeout);
}

// A stream that never ends, a word every few seconds, with a session cookie.
ServerReply EndlessStream() {
  // After the first chunk "hello", the server repeats the one-byte chunk "x" every 5 s. The
  // connection never ends by itself, so only the stop can end the request.
  return {.bytes =
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
              "Set-Cookie: session=old; Path=/\r\n\r\n5\r\nhello\r\n",
          .after = ServerReply::After::kRepeat,
          .more = "1\r\nx\r\n",
          .pause = std::chrono::seconds(5)};
}

// A stop pulled while the body streams ends the request at once, between
// the server's words, over TCP as over a unix socket: the connection is
// shut, not waited on. It is no failure, and what the server set meanwhile
// does not outlive a clearing of the cookie store.
TEST_F(WebRequestTest, AStopEndsAStreamingRequestAtOnceAndKeepsWhatArrived) {
  test::TestFolder folder;
  ASSERT_TRUE(folder.Made());
  const Text socket = folder.Path("robot.sock");
  LoopbackServer tcp(ReplyInTurn({EndlessStream(), OkReply("fresh")}));
  LoopbackServer unix(ReplyInTurn({EndlessStream(), OkReply("fresh")}), test::OnUnixSocket{socket});
  const struct {
    const char* name;
    LoopbackServer& server;
    const Text* socket;
  } cases[] = {{"TCP", tcp, nullptr}, {"unix socket", unix, &socket}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is cleared for each case, so a cookie from the TCP case cannot reach the
    // unix-socket case.
    ClearCookieStore();
    const Text url = c.server.Url("/ajax.php");
    RequestStop stop;
    bool stopped = false;
    Text rawHeaders;
    std::chrono::steady_clock::time_point pulled;
    Bytes pieces;
    Bytes body;
    std::optional<std::thread> puller;
    // Only the first piece clears the store and pulls the stop, from another thread while the
    // request's thread is still inside the taker. Later pieces return early once the puller
    // exists.
    const auto takePiece = [&](const Bytes& piece) {
      pieces.insert(pieces.end(), piece.begin(), piece.end());
      if (puller) return;
      // The user leaves this conversation as its answer arrives.
      ClearCookieStore();
      pulled = std::chrono::steady_clock::now();
      puller.emplace([&stop] { stop.Stop(); });
    };
    const std::string said = StderrDuring([&] {
      body = WebRequest(url, WebMethod::kPost, "para=%41",
                        {.unixSocket = c.socket,
                         .rawHeaders = &rawHeaders,
                         .bodyPieces = takePiece,
                         .stop = &stop,
                         .stopped = &stopped});
    });
    // Measured from the pull to WebRequest's return; `pulled` was set just before the puller
    // thread started.
    const auto took = std::chrono::steady_clock::now() - pulled;
    ASSERT_TRUE(puller);
    // The puller is joined before the checks, so `stop` is no longer touched when it goes out of
    // scope.
    puller->join();
    EXPECT_LT(took, std::chrono::seconds(2));  // the server's next word is 5 s away
    EXPECT_TRUE(stopped);
    EXPECT_EQ(said, "");
    // The body is what arrived before the stop: "hello". The first "x" chunk was still 5 s away.
    EXPECT_EQ(body, BytesOf("hello"));
    EXPECT_EQ(pieces, BytesOf("hello"));
    EXPECT_TRUE(rawHeaders.starts_with("HTTP/1.1 200 OK\r\n")) << rawHeaders;
    // The server must see the connection closed within 2 s, which shows the stop shut it rather
    // than leaving it open.
    EXPECT_TRUE(
        test::WaitUntil([&] { return c.server.OpenConnections() == 0; }, std::chrono::seconds(2)));

    // The next request starts afresh: no cookie of the stopped one.
    EXPECT_EQ(WebRequest(url, WebMethod::kPost, "para=%42", {.unixSocket = c.socket}),
              BytesOf("fresh"));
    // Each server saw two requests: the stopped one and this one.
    ASSERT_EQ(c.server.Requests().size(), 2u);
    // No Cookie line: the session cookie the stopped reply set was cleared, and it was not put
    // back into the store after the clear.
    EXPECT_EQ(LinesNamed(c.server.Requests()[1], "Cookie"), std::vector<std::string>{});
  }
}

TEST_F(WebRequestTest, AStopPulledBeforeSendsNothingAndOneAfterChangesNothing) {
  LoopbackServer server(ReplyInTurn({OkReply("whole")}));
  const Text url = server.Url("/ajax.php");
  {
    RequestStop stop;
    // Pulled before the call: no connection is accepted, the body is empty, and `stopped` is
    // written true.
    stop.Stop();
    bool stopped = false;
    EXPECT_EQ(WebRequest(url, WebMethod::kPost, "para=%41", {.stop = &stop, .stopped = &stopped}),
              Bytes());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(server.AcceptedConnections(), 0);
  }
  RequestStop stop;
  // `stopped` starts true, so the test sees a completed request write it false. A stop pulled
  // after the return leaves it as it is.
  bool stopped = true;
  EXPECT_EQ(WebRequest(url, WebMethod::kPost, "para=%41", {.stop = &stop, .stopped = &stopped}),
            BytesOf("whole"));
  stop.Stop();
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace quibo
