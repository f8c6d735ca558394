// A loopback HTTP server for tests: it listens on 127.0.0.1 at a free port,
// records every request byte for byte and answers with the raw bytes the test
// gives, so a test checks exactly what crossed the wire in both directions.
//
//   quibo::test::LoopbackServer server(quibo::test::ReplyInTurn(
//       {{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"}}));
//   ... request server.Url("/ajax.php") ...
//   EXPECT_EQ(quibo::test::RequestBody(server.Requests().at(0)), "para=%41");
//
// The server is listening when the constructor returns: no waiting needed.
// Each connection carries one request; the server closes it after answering
// (or as the reply says; kKeepAlive keeps it for more). Connections are
// served concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo::test {

// What the server does with a connection once a request has been read.
struct ServerReply {
  enum class After {
    kClose,      // send `bytes`, then close the connection normally
    kStall,      // send `bytes`, then send nothing more until the client gives up
    kReset,      // send `bytes`, then abort the connection (TCP reset)
    kRepeat,     // send `bytes`, then `more` again and again, `pause` before each,
                 // until the client closes the connection
    kKeepAlive,  // send `bytes`, then wait up to `keepAlive` for the connection's
                 // next request, answered the same way; close it when none comes
  };
  // Bytes sent after `bytes` and before `after` is carried out, each once its
  // pause has passed and `before` (when given) has returned: a stream written
  // as it is made. A client that closes the connection meanwhile ends them.
  struct Piece {
    std::chrono::milliseconds pause{0};
    std::string bytes;
    std::function<void()> before = {};
  };
  std::string bytes;  // sent exactly as they stand
  After after = After::kClose;
  std::string more = {};                   // kRepeat only
  std::chrono::milliseconds pause{0};      // kRepeat only
  int times = -1;                          // kRepeat only: how often; -1: without end
  std::chrono::milliseconds keepAlive{0};  // kKeepAlive only
  std::vector<Piece> pieces = {};
};

// Chooses the reply to one raw request (request line, headers and body).
using ReplyFunction = std::function<ServerReply(const std::string& request)>;

// Replies in the order given; the last one repeats for every later request.
[[nodiscard]] ReplyFunction ReplyInTurn(std::vector<ServerReply> replies);

// A server answering `replies` in turn, as ReplyInTurn does, where "{HOST}"
// in a reply's bytes stands for the server's own "127.0.0.1:<port>" (a
// redirect to itself).
[[nodiscard]] std::unique_ptr<class LoopbackServer> ServerAnsweringAsItself(
    std::vector<ServerReply> replies);

// "HTTP/1.1 200 OK" with Content-Length, the extra header lines (each ended by
// "\r\n") and the body. OkReply("hi") is a complete 200 response.
[[nodiscard]] ServerReply OkReply(std::string_view body, std::string_view extraHeaderLines = {});

// "HTTP/1.1 200 OK" sent in chunks, a stream: the head with the extra header
// lines, then each of `chunks` as one chunk, as a piece sent `pause` after
// the one before, then the last chunk.
[[nodiscard]] ServerReply ChunkedReply(
    const std::vector<std::string>& chunks, std::string_view extraHeaderLines = {},
    std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// A server certificate and its private key, both PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Where a server listens instead of loopback TCP: a unix-domain socket made
// at `path` (a file already there is replaced).
struct OnUnixSocket {
  std::string path;
};

// A loopback TCP port asked for by number, as a program with a well-known
// port listens; the fixture fails when it is taken.
struct OnLoopbackPort {
  int port = 0;
};

class LoopbackServer {
 public:
  // Plain HTTP, or HTTPS when `tls` is given.
  explicit LoopbackServer(ReplyFunction reply, std::optional<TlsIdentity> tls = std::nullopt);
  // Plain HTTP on 127.0.0.1 at `where`'s port.
  LoopbackServer(ReplyFunction reply, const OnLoopbackPort& where);
  // Plain HTTP on a unix-domain socket; Port() is 0 and the urls name no server.
  LoopbackServer(ReplyFunction reply, const OnUnixSocket& where);
  ~LoopbackServer();  // stops serving, closes every connection, joins its threads
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int Port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  [[nodiscard]] std::string Url(std::string_view path = "/") const;
  // "127.0.0.1:<port>", as a proxy setting or a Location host.
  [[nodiscard]] std::string HostAndPort() const;
  // Every complete request received so far, in order of arrival.
  [[nodiscard]] std::vector<std::string> Requests() const;
  // When the server saw a client close its connection while the reply was
  // still being sent or held open (pieces, a stall, repeats), in order.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> HangUps() const;
  // How many connections the server holds open now, and has accepted in all.
  [[nodiscard]] int OpenConnections() const;
  [[nodiscard]] int AcceptedConnections() const;

 private:
  LoopbackServer(ReplyFunction reply, std::optional<TlsIdentity> tls, int port);

  struct State;
  std::unique_ptr<State> state_;
};

// The request line and header lines of a raw request, each with its "\r\n",
// without the empty line that ends them; and the bytes after that empty line.
[[nodiscard]] std::string RequestHead(std::string_view request);
[[nodiscard]] std::string RequestBody(std::string_view request);
// The request line of a raw request, without its "\r\n".
[[nodiscard]] std::string RequestLine(std::string_view request);
// The header lines of a raw request (the request line left out), in order,
// without their "\r\n".
[[nodiscard]] std::vector<std::string> RequestHeaderLines(std::string_view request);

}  // namespace quibo::test
