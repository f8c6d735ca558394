// The HTTP layer beneath WebRequest against hostile and unusual servers,
// TLS with a throwaway authority, a proxy, timeouts and the shared cookie
// store under concurrent requests. Each case ends with a sound result.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/test_certificates.h"
#include "text/primitives.h"
#include "text/testing/bytes.h"
#include "web/http_client.h"
#include "web/testing.h"
#include "web/web_request.h"

namespace quibo {
namespace {

using namespace std::chrono_literals;
using test::BytesOf;
using test::LoopbackServer;
using test::OkReply;
using test::ReplyFunction;
using test::ReplyInTurn;
using test::RequestHeaderLines;
using test::RequestLine;
using test::ServerReply;

// A header block of `lines` lines, each a cookie "c<n>=" with `valueBytes`
// bytes of value.
std::string CookieLines(int lines, size_t valueBytes) {
  std::string block;
  for (int i = 0; i < lines; ++i) {
    block +=
        "Set-Cookie: c" + std::to_string(i) + "=" + std::string(valueBytes, 'v') + "; path=/\r\n";
  }
  return block;
}

class HostileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearCookieStoreForTesting();
    // Short enough that a stalled server ends the request quickly.
    SetWebTimeoutsForTesting(5s, 1s);
  }
  void TearDown() override {
    SetWebTimeoutsForTesting(kDefaultConnectTimeout, kDefaultIdleTimeout);
    SetLowSpeedWindowForTesting(kDefaultLowSpeedWindow);
  }
};

// One hostile or unusual reply and the sound outcome of a GET that uses the
// cookie store.
struct HostileRow {
  const char* name = "";
  // Answered in turn; "{HOST}" stands for the server's own host and port.
  std::vector<ServerReply> replies = {};
  Bytes body = {};
  Text rawHeaders = "";  // "" stands for the 5000 spaces of a failed send
  Text cookies = "";     // the received cookies
  std::vector<std::string> requestLines = {"GET / HTTP/1.1"};  // what the server saw
  // Long by default, so that a reply which ends only by the idle or the
  // low-speed rule overruns the bound; rows about stalls shorten them.
  std::chrono::milliseconds idle = 30s;
  std::chrono::seconds lowSpeedWindow = 30s;
  std::chrono::seconds bound = 10s;
  bool checkPeakMemory = false;  // peak memory within 8 times the body cap
  bool noRedirect = false;       // the client follows no redirect itself
  std::string path = "/";        // what the request asks for
};

const ServerReply::After kStall = ServerReply::After::kStall;
const ServerReply::After kReset = ServerReply::After::kReset;
const ServerReply::After kRepeat = ServerReply::After::kRepeat;

std::vector<HostileRow> HostileRows() {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n";
  const ServerReply arrived = OkReply("arrived");
  const Text arrivedHeaders = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n";
  return {
      {.name = "stall before any byte", .replies = {{.bytes = "", .after = kStall}}, .idle = 1s},
      {.name = "stall inside the header block",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nX: 1\r\n", .after = kStall}},
       .idle = 1s},
      {.name = "stall mid-body keeps what was read",
       .replies = {{.bytes = partial + "first part", .after = kStall}},
       .body = BytesOf("first part"),
       .rawHeaders = cut,
       .idle = 1s},
      {.name = "reset mid-body keeps what was read",
       .replies = {{.bytes = partial + "partial", .after = kReset}},
       .body = BytesOf("partial"),
       .rawHeaders = cut},
      {.name = "close mid-body keeps what was read",
       .replies = {{.bytes = partial + "cut"}},
       .body = BytesOf("cut"),
       .rawHeaders = cut},
      {.name = "reset before the headers", .replies = {{.bytes = "", .after = kReset}}},
      {.name = "garbage status line", .replies = {{.bytes = "GARBAGE 200\r\n\r\nbody"}}},
      {.name = "HTTP/1.0 without length, ended by close",
       .replies = {{.bytes = "HTTP/1.0 200 OK\r\n\r\nold body"}},
       .body = BytesOf("old body"),
       .rawHeaders = "HTTP/1.0 200 OK\r\n"},
      {.name = "body with zero bytes",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" +
                             std::string("a\0b\0\0", 5)}},
       .body = Bytes{'a', 0, 'b', 0, 0},
       .rawHeaders = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
      {.name = "interim 100 block is not the response's",
       .replies = {{.bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
                             "2\r\nSet-Cookie: real=1; path=/\r\n\r\nok"}},
       .body = BytesOf("ok"),
       .rawHeaders = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: real=1; path=/\r\n",
       .cookies = "real=1; "},
      {.name = "interim 100 with two blanks before its code",
       .replies = {{.bytes = "HTTP/1.1  100 Continue\r\nX-Interim: yes\r\n\r\nHTTP/1.1 200 "
                             "OK\r\nSet-Cookie: real=1; path=/\r\nContent-Length: 2\r\n\r\nok"}},
       .body = BytesOf("ok"),
       .rawHeaders = "HTTP/1.1 200 OK\r\nSet-Cookie: real=1; path=/\r\nContent-Length: 2\r\n",
       .cookies = "real=1; "},
      {.name = "interim 100 with a blank and a tab before its code",
       .replies = {{.bytes = "HTTP/1.1 \t100 Continue\r\nX-Interim: yes\r\n\r\nHTTP/1.1 200 "
                             "OK\r\nSet-Cookie: real=1; path=/\r\nContent-Length: 2\r\n\r\nok"}},
       .body = BytesOf("ok"),
       .rawHeaders = "HTTP/1.1 200 OK\r\nSet-Cookie: real=1; path=/\r\nContent-Length: 2\r\n",
       .cookies = "real=1; "},
      {.name = "a tab alone before the code: not an HTTP reply",
       .replies = {{.bytes = "HTTP/1.1\t100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
                             "2\r\n\r\nok"}}},
      {.name = "101 Switching Protocols, never asked for, fails at once",
       .replies = {{.bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: "
                             "Upgrade\r\n\r\nframes",
                    .after = kStall}}},
      {.name = "bare LF line ends become CR LF",
       .replies = {{.bytes = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}},
       .body = BytesOf("ok"),
       .rawHeaders = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
      {.name = "chunked body, trailer left out of the block",
       .replies = {{.bytes =
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-"
                        "T: 1\r\n\r\n"}},
       .body = BytesOf("ok"),
       .rawHeaders = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"},
      {.name = "chunked not the last transfer coding",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, another\r\n\r\n2\r\nok"
                             "\r\n0\r\n\r\n"}}},
      {.name = "chunked on an earlier line than another coding",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                             "gzip\r\n\r\n2\r\nok\r\n0\r\n\r\n"}}},
      {.name = "two Content-Length lines that disagree",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 44\r\nContent-Length: "
                             "6\r\n\r\nmoved\n"}}},
      {.name = "Content-Length that is not a number",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 6badness\r\n\r\nmoved\n"}}},
      {.name = "Content-Length list that disagrees",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 6, 7\r\n\r\nmoved\n"}}},
      {.name = "Content-Length repeated with the same value",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\ncontent-length: "
                             "006\r\n\r\nmoved\n"}},
       .body = BytesOf("moved\n"),
       .rawHeaders = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\ncontent-length: 006\r\n"},
      {.name = "absolute Location holding a space is followed",
       .replies = {{.bytes = "HTTP/1.1 302 Found\r\nLocation: http://{HOST}/a b/next\r\n"
                             "Content-Length: 6\r\n\r\nmoved\n"},
                   arrived},
       .body = BytesOf("arrived"),
       .rawHeaders = arrivedHeaders,
       .requestLines = {"GET / HTTP/1.1", "GET /a%20b/next HTTP/1.1"}},
      {.name = "relative Location holding a space is followed alike",
       .replies = {{.bytes = "HTTP/1.1 302 Found\r\nLocation: /a b/next\r\nContent-Length: "
                             "6\r\n\r\nmoved\n"},
                   arrived},
       .body = BytesOf("arrived"),
       .rawHeaders = arrivedHeaders,
       .requestLines = {"GET / HTTP/1.1", "GET /a%20b/next HTTP/1.1"}},
      {.name = "relative Location read against the request's own path",
       .replies = {{.bytes = "HTTP/1.1 302 Found\r\nLocation: next?q=1\r\nContent-Length: "
                             "0\r\n\r\n"},
                   arrived},
       .body = BytesOf("arrived"),
       .rawHeaders = arrivedHeaders,
       .requestLines = {"GET /dir/page HTTP/1.1", "GET /dir/next?q=1 HTTP/1.1"},
       .path = "/dir/page"},
      {.name = "redirect whose body never ends is followed at once",
       .replies = {{.bytes = "HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: "
                             "hop=1\r\n\r\nmoved, and more to come",
                    .after = kStall},
                   arrived},
       .body = BytesOf("arrived"),
       .rawHeaders = arrivedHeaders,
       .requestLines = {"GET / HTTP/1.1", "GET /next HTTP/1.1"}},
      {.name = "301 repeated by WebRequest itself, its body never ending",
       .replies = {{.bytes = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://{HOST}\r\n\r\n"
                             "moved, and more to come",
                    .after = kStall},
                   arrived},
       .body = BytesOf("arrived"),
       .rawHeaders = arrivedHeaders,
       .requestLines = {"GET / HTTP/1.1", "GET / HTTP/1.1"},
       .noRedirect = true},
      {.name = "header block that trickles fails like a stall",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\n",
                    .after = kRepeat,
                    .more = "X-Slow: 1\r\n",
                    .pause = 100ms,
                    .times = 200}},  // 20 s: the low-speed rule must end it well before
       .lowSpeedWindow = 2s},
      {.name = "one header line above 100 KB",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(110 * 1024, 'x') +
                             "\r\nContent-Length: 2\r\n\r\nok"}}},
      {.name = "1 MB header block",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\n" + CookieLines(1024, 1000) + "\r\nok"}}},
      {.name = "body streamed without end stops at the cap",
       .replies = {{.bytes = "HTTP/1.1 200 OK\r\n\r\n",
                    .after = kRepeat,
                    .more = std::string(64 * 1024, 'x')}},
       .bound = 60s,
       .checkPeakMemory = true},
  };
}

// The largest resident size the process has had so far, in bytes.
size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return size_t(usage.ru_maxrss) * 1024;
}

// Runs one hostile row, with or without a taker of body pieces: a request
// whose body may stream must end every hostile reply as soundly as one whose
// body may not, and the pieces it took must be the body it returns.
void ExpectSoundEnd(const HostileRow& row, bool takesPieces) {
  SetWebTimeoutsForTesting(5s, row.idle);
  SetLowSpeedWindowForTesting(row.lowSpeedWindow);
  const std::unique_ptr<LoopbackServer> answering = test::ServerAnsweringAsItself(row.replies);
  const LoopbackServer& server = *answering;

  const size_t peakBefore = PeakResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  Text received = "stale", rawHeaders;
  Bytes pieces;
  WebRequestIo io{
      .receivedCookies = &received, .noRedirect = row.noRedirect, .rawHeaders = &rawHeaders};
  if (takesPieces) {
    io.bodyPieces = [&pieces](const Bytes& piece) {
      pieces.insert(pieces.end(), piece.begin(), piece.end());
    };
  }
  const Bytes body = WebRequest(server.Url(row.path), WebMethod::kGet, "", io);
  const auto took = std::chrono::steady_clock::now() - start;

  const std::string name = std::string(row.name) + (takesPieces ? " (pieces taken)" : "");
  EXPECT_EQ(body, row.body) << name;
  EXPECT_EQ(rawHeaders, row.rawHeaders.empty() ? BlankText(5000) : row.rawHeaders) << name;
  EXPECT_EQ(received, row.cookies) << name;
  std::vector<std::string> requestLines;
  for (const std::string& request : server.Requests()) requestLines.push_back(RequestLine(request));
  EXPECT_EQ(requestLines, row.requestLines) << name;
  EXPECT_LT(took, row.bound) << name;
  if (row.checkPeakMemory) {
    const size_t peakGrowth = PeakResidentBytes() - peakBefore;
    testing::Test::RecordProperty("peak_growth_mib", int(peakGrowth >> 20));
    EXPECT_LE(peakGrowth, 8 * kMaxReplyBodyBytes) << name;
  }
  // A taker gets a body sent in chunks, and only such a body, in pieces.
  const bool streamed = FindText(rawHeaders, "Transfer-Encoding: chunked") != -1;
  EXPECT_EQ(pieces, takesPieces && streamed ? body : Bytes()) << name;
}

TEST_F(HostileServerTest, HostileRepliesEndSoundly) {
  for (const HostileRow& row : HostileRows()) ExpectSoundEnd(row, false);
}

TEST_F(HostileServerTest, HostileRepliesEndTheSameForARequestThatTakesPieces) {
  for (const HostileRow& row : HostileRows()) ExpectSoundEnd(row, true);
}

// A chunked body whose chunks come slower than the low-speed rate: a stream
// being written. Taken piece by piece it arrives whole; read only as a
// whole, the low-speed rule still ends it.
TEST_F(HostileServerTest, OnlyABodyTakenInPiecesMayTrickle) {
  ServerReply slow{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"};
  for (int i = 0; i < 4; ++i) slow.pieces.push_back({.pause = 1500ms, .bytes = "1\r\nx\r\n"});
  slow.pieces.push_back({.pause = 1500ms, .bytes = "0\r\n\r\n"});
  for (const bool takesPieces : {true, false}) {
    SetWebTimeoutsForTesting(5s, 30s);
    SetLowSpeedWindowForTesting(2s);
    LoopbackServer server(ReplyInTurn({slow}));
    Bytes pieces;
    WebRequestIo io;
    if (takesPieces) {
      io.bodyPieces = [&pieces](const Bytes& piece) {
        pieces.insert(pieces.end(), piece.begin(), piece.end());
      };
    }
    const Bytes body = WebRequest(server.Url("/"), WebMethod::kGet, "", io);
    if (takesPieces) {
      EXPECT_EQ(body, BytesOf("xxxx"));
      EXPECT_EQ(pieces, body);
    } else {
      EXPECT_LT(body.size(), 4u) << "the low-speed rule let a trickle through";
    }
  }
}

TEST_F(HostileServerTest, LargeHeaderBlockIsDeliveredWholeWithItsCookies) {
  const std::string lines = CookieLines(1000, 40);  // about 64 KB
  ASSERT_GT(lines.size(), 64u * 1024);
  LoopbackServer server(ReplyInTurn({OkReply("body", lines)}));
  Text cookies = "";
  Text received, rawHeaders;
  const Bytes body =
      WebRequest(server.Url("/"), WebMethod::kGet, "",
                 {.cookies = &cookies, .receivedCookies = &received, .rawHeaders = &rawHeaders});
  EXPECT_EQ(body, BytesOf("body"));
  EXPECT_EQ(rawHeaders, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + lines);
  const TextList merged = SplitText(cookies, "; ");
  ASSERT_EQ(merged.size(), 1000u);
  EXPECT_EQ(merged.front(), "c0=" + std::string(40, 'v'));
  EXPECT_EQ(merged.back(), "c999=" + std::string(40, 'v'));
}

TEST_F(HostileServerTest, FiftyMegabyteBodyArrivesWhole) {
  // Copying the reply takes the server a while on a loaded machine: no stall
  // rule may end the request meanwhile.
  SetWebTimeoutsForTesting(5s, 30s);
  const size_t size = 50u * 1024 * 1024;
  std::string big(size, 'x');
  big[0] = 'a';
  big[size - 1] = 'z';
  LoopbackServer server(ReplyInTurn({OkReply(big)}));
  big.clear();
  const Bytes body = WebRequest(server.Url("/"));
  ASSERT_EQ(body.size(), size);
  EXPECT_EQ(body.front(), 'a');
  EXPECT_EQ(body.back(), 'z');
}

TEST_F(HostileServerTest, LargeUtf8ReplyIsConvertedWithinEightTimesItsSize) {
  SetWebTimeoutsForTesting(5s, 30s);  // no stall rule ends it on a loaded machine
  // 你好 again and again, sent piece by piece so that the server's side
  // holds one piece only: the process's peak is the request's own.
  const std::string niHao = "\xE4\xBD\xA0\xE5\xA5\xBD";
  std::string piece;
  while (piece.size() + niHao.size() <= 64 * 1024) piece += niHao;
  const size_t pieces = 256;
  const size_t size = piece.size() * pieces;  // about 16 MiB
  LoopbackServer server(ReplyInTurn({{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; "
                                               "charset=utf-8\r\nContent-Length: " +
                                               std::to_string(size) + "\r\n\r\n",
                                      .after = ServerReply::After::kRepeat,
                                      .more = piece}}));
  const size_t peakBefore = PeakResidentBytes();
  const Bytes body = WebRequest(server.Url("/"));
  const size_t peakGrowth = PeakResidentBytes() - peakBefore;
  ASSERT_EQ(body.size(), size / 3 * 2);
  size_t wrong = 0;  // the first byte that is not the GBK of 你好 again and again
  const unsigned char niHaoGbk[] = {0xC4, 0xE3, 0xBA, 0xC3};
  while (wrong < body.size() && body[wrong] == niHaoGbk[wrong % 4]) ++wrong;
  EXPECT_EQ(wrong, body.size()) << "wrong from byte " << wrong;
  RecordProperty("peak_growth_mib", int(peakGrowth >> 20));
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps shadow memory for every byte our own code writes,
  // the converted reply included, and it counts in the peak: measured 90 MiB
  // when ICU wrote the reply, 167 MiB with the conversion tables, against
  // 47 MiB for both without it. The other builds check the bound.
  GTEST_SKIP() << "peak growth " << (peakGrowth >> 20) << " MiB, shadow memory included";
#endif
  EXPECT_LE(peakGrowth, 8 * size) << "peak growth " << (peakGrowth >> 20) << " MiB";
}

TEST_F(HostileServerTest, LargePostBodyIsSentWholeWithoutWaitingForContinue) {
  std::string big(3u * 1024 * 1024, 'p');
  big.back() = 'q';
  LoopbackServer server(ReplyInTurn({OkReply("got it")}));
  EXPECT_EQ(WebRequest(server.Url("/upload"), WebMethod::kPost, big), BytesOf("got it"));
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  EXPECT_EQ(test::RequestBody(request), big);
  EXPECT_EQ(request.find("Expect:"), std::string::npos) << test::RequestHead(request);
}

// "t<thread>x<index>", built by appending: GCC 12 at -O3 warns, wrongly, of
// an overlapping copy when a short literal is put in front of a temporary.
std::string CookieNameOf(int thread, int index) {
  std::string name = "t";
  name += std::to_string(thread);
  name += 'x';
  name += std::to_string(index);
  return name;
}

TEST_F(HostileServerTest, ConcurrentRequestsShareOneCookieStore) {
  // "/set/<name>" sets the cookie <name>=1; anything else sets nothing.
  LoopbackServer server([](const std::string& request) {
    const std::string line = RequestLine(request);
    const size_t at = line.find("/set/");
    if (at == std::string::npos) return OkReply("");
    const std::string name = line.substr(at + 5, line.find(' ', at) - at - 5);
    return OkReply("", "Set-Cookie: " + name + "=1; Path=/\r\n");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&server, t] {
      for (int i = 0; i < 4; ++i) {
        (void)WebRequest(server.Url("/set/" + CookieNameOf(t, i)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  (void)WebRequest(server.Url("/show"));
  const std::string last = server.Requests().back();
  ASSERT_EQ(RequestLine(last), "GET /show HTTP/1.1");
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 4; ++i) {
      const std::string cookie = CookieNameOf(t, i) + "=1";
      EXPECT_NE(last.find(cookie), std::string::npos) << cookie << " missing from\n" << last;
    }
  }
}

// One throwaway authority and server identity for every TLS case.
const test::TestCertificates& Certificates() {
  static const test::TestCertificates certificates = test::MakeTestCertificates();
  return certificates;
}

const std::string& AuthorityFile() {
  static const std::string path = test::WriteTemporaryFile(Certificates().authorityPem);
  return path;
}

class TlsTest : public HostileServerTest {
 protected:
  void TearDown() override {
    SetTrustedAuthorityFileForTesting("");
    HostileServerTest::TearDown();
  }
};

TEST_F(TlsTest, SecureUrlSucceedsOnlyWhenTheAuthorityIsTrusted) {
  LoopbackServer server(ReplyInTurn({OkReply("secret")}), Certificates().server);
  ASSERT_TRUE(server.Url("/").starts_with("https://127.0.0.1:"));
  Text rawHeaders;
  EXPECT_EQ(WebRequest(server.Url("/s"), WebMethod::kGet, "", {.rawHeaders = &rawHeaders}), Bytes())
      << "the throwaway authority is not in the system's store";
  EXPECT_EQ(rawHeaders, BlankText(5000));
  EXPECT_TRUE(server.Requests().empty());

  SetTrustedAuthorityFileForTesting(AuthorityFile());
  EXPECT_EQ(WebRequest(server.Url("/s"), WebMethod::kGet, "", {.rawHeaders = &rawHeaders}),
            BytesOf("secret"));
  EXPECT_EQ(rawHeaders, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(server.Requests()[0]), "GET /s HTTP/1.1");
}

TEST_F(TlsTest, ProxyServesHttpUrlsOnly) {
  SetTrustedAuthorityFileForTesting(AuthorityFile());
  LoopbackServer secure(ReplyInTurn({OkReply("secure")}), Certificates().server);
  LoopbackServer origin(ReplyInTurn({OkReply("direct")}));
  LoopbackServer proxy(
      ReplyInTurn({OkReply("via proxy"),
                   {.bytes = "HTTP/1.1 302 Found\r\nLocation: " + secure.Url("/hop") +
                             "\r\nContent-Length: 0\r\n\r\n"}}));
  const Text proxyText = proxy.HostAndPort();

  EXPECT_EQ(WebRequest(origin.Url("/x?y=1"), WebMethod::kGet, "", {.proxy = &proxyText}),
            BytesOf("via proxy"));
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(RequestLine(proxy.Requests()[0]), "GET " + origin.Url("/x?y=1") + " HTTP/1.1")
      << "a proxy is asked for the absolute url";
  EXPECT_TRUE(origin.Requests().empty());

  EXPECT_EQ(WebRequest(secure.Url("/direct"), WebMethod::kGet, "", {.proxy = &proxyText}),
            BytesOf("secure"));
  EXPECT_EQ(proxy.Requests().size(), 1u) << "an https url goes direct";

  // The proxy answers the next http request with a redirect to https: the
  // https hop goes direct as well.
  EXPECT_EQ(WebRequest(origin.Url("/up"), WebMethod::kGet, "", {.proxy = &proxyText}),
            BytesOf("secure"));
  EXPECT_EQ(proxy.Requests().size(), 2u);
  ASSERT_EQ(secure.Requests().size(), 2u);
  EXPECT_EQ(RequestLine(secure.Requests()[1]), "GET /hop HTTP/1.1");

  const Text noProxy = "";
  EXPECT_EQ(WebRequest(origin.Url("/"), WebMethod::kGet, "", {.proxy = &noProxy}),
            BytesOf("direct"));
  EXPECT_EQ(proxy.Requests().size(), 2u) << "an empty proxy text means no proxy";
}

TEST_F(HostileServerTest, EnvironmentProxyIsNotUsed) {
  LoopbackServer origin(ReplyInTurn({OkReply("direct")}));
  LoopbackServer proxy(ReplyInTurn({OkReply("via proxy")}));
  const std::string proxyUrl = "http://" + proxy.HostAndPort();
  setenv("http_proxy", proxyUrl.c_str(), 1);
  setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  const Bytes body = WebRequest(origin.Url("/"));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(body, BytesOf("direct"));
  EXPECT_TRUE(proxy.Requests().empty());
}

class CurlLibraryTest : public HostileServerTest {
 protected:
  void TearDown() override {
    UseCurlLibraryForTesting(nullptr);
    HostileServerTest::TearDown();
  }
};

// libcurl is opened when first needed: a library that is missing or is not
// libcurl leaves every request failed as one that could not be sent, with a
// line naming the library, and never ends the process.
TEST_F(CurlLibraryTest, MissingOrForeignLibraryIsTheSendFailedRow) {
  struct Row {
    const char* soname;
    bool usable;
    std::string failurePrefix;  // of PerformHttpRequest's failure
  };
  const Row rows[] = {
      {"libquibo-absent.so.4", false,
       "libcurl cannot be used: libquibo-absent.so.4 cannot be opened ("},
      {"libz.so.1", false, "libcurl cannot be used: libz.so.1 has no curl_easy_init"},
      {"libcurl.so.4", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soname);
    UseCurlLibraryForTesting(row.soname);
    EXPECT_EQ(LoadHttpClient(), row.usable);
    LoopbackServer server(ReplyInTurn({OkReply("ok")}));
    HttpRequest request;
    request.host = "127.0.0.1";
    request.port = server.Port();
    request.target = "/x";
    request.verb = "GET";
    const HttpResponse response = PerformHttpRequest(request);
    EXPECT_EQ(response.outcome, row.usable ? HttpOutcome::kCompleted : HttpOutcome::kSendFailed);
    EXPECT_TRUE(response.failure.starts_with(row.failurePrefix)) << response.failure;
    EXPECT_EQ(response.failure.empty(), row.usable) << response.failure;
    EXPECT_EQ(server.Requests().size(), row.usable ? 1u : 0u);

    Text rawHeaders;
    EXPECT_EQ(
        WebRequest(server.Url("/chat"), WebMethod::kPost, "para=hi", {.rawHeaders = &rawHeaders}),
        row.usable ? BytesOf("ok") : Bytes());
    EXPECT_EQ(rawHeaders,
              row.usable ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" : BlankText(5000));

    // A host no library could use is still refused before anything is sent.
    request.host = "bad\nhost";
    EXPECT_EQ(PerformHttpRequest(request).outcome, HttpOutcome::kNotOpened);
  }
}

}  // namespace
}  // namespace quibo
