/*
 * Runs a small HTTP server for tests, on loopback TCP (optionally TLS) or on a Unix socket,
 * answering each request through a ReplyFunction. An acceptor thread polls the listening socket
 * together with an eventfd, and each accepted connection gets its own thread. That thread reads a
 * request head and its Content-Length body, records the request, then sends the reply's bytes and
 * its timed pieces, and ends as the reply's After says. Every wait also polls the eventfd, so the
 * destructor's single write stops the acceptor and all connections, which it then joins. The
 * Request* helpers split a recorded request into its request line, head, header lines and body.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/openssl_owners.h"
#include "text/ascii.h"

namespace quibo::test {
namespace {

// Builds a server context from PEM text held in memory; any failure aborts the fixture instead of
// returning a half-made context.
SslContextOwner MakeServerContext(const TlsIdentity& identity) {
  SslContextOwner ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) AbortFixture("SSL_CTX_new");
  BioOwner certBio(
      BIO_new_mem_buf(identity.certificatePem.data(), int(identity.certificatePem.size())));
  BioOwner keyBio(
      BIO_new_mem_buf(identity.privateKeyPem.data(), int(identity.privateKeyPem.size())));
  CertificateOwner cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  KeyOwner key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    AbortFixture("loading the test server identity");
  }
  return ctx;
}

// One accepted connection, plain or TLS. Reads and writes wait on the socket
// and on the server's stop signal together.
class Connection {
 public:
  // The connection owns fd and closes it in its destructor; stopFd is shared and only polled. With
  // a TLS context, the SSL object reads and writes through fd.
  Connection(int fd, int stopFd, SSL_CTX* tls) : fd_(fd), stopFd_(stopFd) {
    if (tls) {
      ssl_.reset(SSL_new(tls));
      SSL_set_fd(ssl_.get(), fd_);
    }
  }
  ~Connection() {
    // A reset connection skips the TLS close alert, so its close is only the abortive reset that
    // ArrangeReset set up.
    if (ssl_ && !reset_) SSL_shutdown(ssl_.get());
    ssl_.reset();
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Handshake() {
    if (!ssl_) return true;
    for (;;) {
      // SSL_accept may take several rounds; each WANT_READ or WANT_WRITE waits for the direction
      // it names, and a stop or any other error makes the handshake fail.
      int rc = SSL_accept(ssl_.get());
      if (rc == 1) return true;
      int err = SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (!Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
    }
  }

  // Appends what arrives to `out`; false at the end of the stream, on error,
  // on stop, or when nothing came within `within` (-1: no limit).
  bool ReadSome(std::string& out, int within = -1) {
    char buffer[16384];
    for (;;) {
      // Decrypted bytes already buffered by TLS do not make the socket readable, so the poll is
      // skipped while SSL_pending reports some; otherwise the read could wait on data that is
      // already here.
      if (ssl_ && SSL_pending(ssl_.get()) == 0 && !Wait(POLLIN, within)) return false;
      if (!ssl_ && !Wait(POLLIN, within)) return false;
      if (ssl_) {
        int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (n > 0) return out.append(buffer, size_t(n)), true;
        int err = SSL_get_error(ssl_.get(), n);
        // A record that needs more bytes goes round again, through Wait.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        return false;
      }
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) return out.append(buffer, size_t(n)), true;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
  }

  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // Writes go in pieces of at most 64 KiB, a bound that keeps the int cast for SSL_write
      // exact.
      size_t piece = std::min<size_t>(bytes.size(), 1 << 16);
      if (ssl_) {
        int n = SSL_write(ssl_.get(), bytes.data(), int(piece));
        if (n > 0) {
          bytes.remove_prefix(size_t(n));
          continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        if (!Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
        continue;
      }
      if (!Wait(POLLOUT)) return false;
      // MSG_DONTWAIT keeps a full send buffer from blocking past a stop; EAGAIN or EINTR just
      // loops back to Wait.
      ssize_t n = send(fd_, bytes.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(size_t(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return false;
      }
    }
    return true;
  }

  // Waits `pause`, reading and dropping whatever the client sends; false when
  // the client closed the connection or the server stops.
  bool Pause(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // A zero pause returns true before any poll, so pieces without a pause go out at once.
      if (left.count() <= 0) return true;
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = stopFd_, .events = POLLIN, .revents = 0}};
      const int rc = poll(fds, 2, int(left.count()));
      if (rc < 0 && errno != EINTR) return false;
      // A timeout (rc 0) or an interrupted poll just recomputes the time left.
      if (rc <= 0) continue;
      if (fds[1].revents != 0) {
        stopping_ = true;
        return false;
      }
      std::string ignored;
      // Readable means client data or its close; ReadSome takes it, and an end of stream ends the
      // pause with false.
      if (!ReadSome(ignored)) return false;
    }
  }

  // Sends each piece after its pause; false when the client went away first.
  bool SendPieces(const std::vector<ServerReply::Piece>& pieces) {
    for (const ServerReply::Piece& piece : pieces) {
      if (!Pause(piece.pause)) return false;
      if (piece.before) piece.before();
      if (!WriteAll(piece.bytes)) return false;
    }
    return true;
  }

  // Holds the connection open, sending nothing, until the client closes it or
  // the server stops; true for the client's close. What the client sends
  // meanwhile is read and dropped.
  [[nodiscard]] bool ClientClosed() {
    std::string ignored;
    while (ReadSome(ignored)) ignored.clear();
    // Wait sets stopping_ when it saw the stop signal, which tells a stop apart from the client's
    // close or a read error.
    return !stopping_;
  }

  // Sends `more` after each `pause`, `times` times (without end when
  // negative), until the client stops taking it or the server stops. Waiting on the stop signal
  // keeps the pause from delaying the server's end.
  void Repeat(std::string_view more, std::chrono::milliseconds pause, int times) {
    // A negative `times` never meets the bound, so only a failed write, the client's end or the
    // stop ends the loop.
    for (int sent = 0; times < 0 || sent < times; ++sent) {
      if (pause.count() > 0) {
        pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                         {.fd = stopFd_, .events = POLLIN, .revents = 0}};
        const int rc = poll(fds, 2, int(pause.count()));
        if (rc < 0 && errno != EINTR) return;
        if (rc > 0) {
          if (fds[1].revents != 0) return;
          // Whatever the client sends is read and dropped; the end of its
          // stream ends the reply.
          std::string ignored;
          if (!ReadSome(ignored)) return;
          // Reading the client's bytes is not a send: --sent cancels the loop's ++sent, so the
          // pause starts over and `times` still counts writes.
          --sent;
          continue;
        }
      }
      if (!WriteAll(more)) return;
    }
  }

  // Makes the close abort the connection with a TCP reset.
  void ArrangeReset() {
    linger abort{.l_onoff = 1, .l_linger = 0};
    // SO_LINGER on with a zero timeout makes close drop unsent data and send a reset; reset_ tells
    // the destructor to skip the TLS shutdown.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    reset_ = true;
  }

 private:
  // Ready for `events`; false on stop, or when `within` ms (-1: no limit) passed first.
  bool Wait(short events, int within = -1) {
    pollfd fds[2] = {{.fd = fd_, .events = events, .revents = 0},
                     {.fd = stopFd_, .events = POLLIN, .revents = 0}};
    for (;;) {
      int rc = poll(fds, 2, within);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return false;
      // A poll failure other than EINTR is treated like the stop, so callers give up either way.
      if (rc < 0 || fds[1].revents != 0) {
        stopping_ = true;
        return false;
      }
      return true;  // ready, or an error the next read or write reports
    }
  }

  int fd_;
  int stopFd_;
  SslOwner ssl_;
  bool reset_ = false;
  bool stopping_ = false;  // the server's stop signal has been seen
};

// Length of the request head including its empty line, or 0 while incomplete.
size_t HeadLength(std::string_view data) {
  // For 'GET / HTTP/1.1\r\nA: 1\r\n\r\nxy' the blank line's CRLFs start at 20, so the head is 24
  // bytes and the body 'xy' starts there.
  size_t end = data.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

size_t ContentLength(std::string_view head) {
  for (const std::string& line : RequestHeaderLines(head)) {
    if (StartsWithIgnoringAsciiCase(line, "content-length:")) {
      // Skips the 15 characters of 'content-length:'; strtoull skips leading spaces and gives 0
      // for a non-number, so such a request is read as having no body. Only the first matching
      // header counts.
      return size_t(std::strtoull(line.c_str() + 15, nullptr, 10));
    }
  }
  return 0;
}

}  // namespace

// Everything the server's threads share. The acceptor and connection threads use it through a raw
// pointer that stays valid until the destructor has joined them; mutex guards requests, hangUps
// and connections.
struct LoopbackServer::State {
  ReplyFunction reply;
  SslContextOwner tls;
  int listenFd = -1;
  int stopFd = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::chrono::steady_clock::time_point> hangUps;
  std::vector<std::thread> connections;
  // open counts the connections being served now, accepted all that were ever accepted; both are
  // atomics read without the mutex.
  std::atomic<int> open{0};
  std::atomic<int> accepted{0};

  void NoteHangUp() {
    std::lock_guard lock(mutex);
    hangUps.push_back(std::chrono::steady_clock::now());
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{.fd = listenFd, .events = POLLIN, .revents = 0},
                       {.fd = stopFd, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal wins over a pending connection, so no connection thread starts once the
      // destructor's write is seen.
      if (fds[1].revents != 0) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, such as a client gone before it was taken, is skipped and the loop polls
      // again.
      if (fd < 0) continue;
      // Each piece goes out as it is written, as the servers stood in for
      // send them (llama.cpp's server sets TCP_NODELAY too): a reply in
      // pieces on a kept connection must not wait on the client's delayed ACK.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // connections is guarded because the destructor joins it; Serve takes the same mutex to
      // record requests, so a new thread may briefly wait for this lock.
      std::lock_guard lock(mutex);
      connections.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    ++open;
    ++accepted;
    // Closed decrements open on every return path, a failed handshake included.
    struct Closed {
      std::atomic<int>& open;
      ~Closed() { --open; }
    } closed{open};
    Connection connection(fd, stopFd, tls.get());
    if (!connection.Handshake()) return;
    std::string data;
    int within = -1;  // for a next request on a kept connection: its keep-alive
    for (;;) {
      std::optional<ServerReply::After> after = ServeOne(connection, data, within);
      // Only kKeepAlive goes round for another request on the same connection; any other ending,
      // or nothing, returns and lets Connection close the socket.
      if (after != ServerReply::After::kKeepAlive) return;
    }
  }

  // Reads one request (from `data`, what came before it, on) and answers it;
  // how the answer ended, or nothing when the connection is over.
  std::optional<ServerReply::After> ServeOne(Connection& connection, std::string& data,
                                             int& within) {
    size_t head = 0;
    while ((head = HeadLength(data)) == 0) {
      // The first request on a connection waits without limit; on a kept connection each read
      // waits at most `within` ms, the previous reply's keep-alive, and an idle client is dropped
      // when it passes.
      if (!connection.ReadSome(data, within)) return std::nullopt;
    }
    size_t total = head + ContentLength(std::string_view(data).substr(0, head));
    while (data.size() < total) {
      // Once the head is here, the body is read with no time limit.
      if (!connection.ReadSome(data)) return std::nullopt;
    }
    const std::string request = data.substr(0, total);
    // Bytes past this request stay in data, so a pipelined next request is served by the following
    // call without reading again.
    data.erase(0, total);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // reply runs on this connection's thread, so concurrent connections can call it at the same
    // time.
    ServerReply answer = reply(request);
    if (!connection.WriteAll(answer.bytes)) return std::nullopt;
    if (!connection.SendPieces(answer.pieces)) {
      // A client that went away mid-reply is recorded as a hang-up, timed when ClientClosed saw
      // it; a stop records nothing.
      if (connection.ClientClosed()) NoteHangUp();
      return std::nullopt;
    }
    switch (answer.after) {
      case ServerReply::After::kKeepAlive:
        // Example: a keepAlive of 500 ms lets each read of the next request's head wait at most
        // 500 ms before the connection is dropped.
        within = static_cast<int>(answer.keepAlive.count());
        break;
      case ServerReply::After::kClose:
        break;
      case ServerReply::After::kStall:
        if (connection.ClientClosed()) NoteHangUp();
        break;
      case ServerReply::After::kReset:
        // The reset happens when Serve returns and the Connection's destructor closes the socket.
        connection.ArrangeReset();
        break;
      case ServerReply::After::kRepeat:
        connection.Repeat(answer.more, answer.pause, answer.times);
        break;
    }
    return answer.after;
  }
};

LoopbackServer::LoopbackServer(ReplyFunction reply, std::optional<TlsIdentity> tls)
    : LoopbackServer(std::move(reply), std::move(tls), 0) {}

LoopbackServer::LoopbackServer(ReplyFunction reply, const OnLoopbackPort& where)
    : LoopbackServer(std::move(reply), std::nullopt, where.port) {}

LoopbackServer::LoopbackServer(ReplyFunction reply, std::optional<TlsIdentity> tls, int port)
    : state_(std::make_unique<State>()) {
  state_->reply = std::move(reply);
  if (tls) state_->tls = MakeServerContext(*tls);
  state_->stopFd = eventfd(0, EFD_CLOEXEC);
  state_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->stopFd < 0 || state_->listenFd < 0) AbortFixture("loopback server socket");
  int on = 1;
  // SO_REUSEADDR lets a fixed port be bound again while an old connection on it lingers in
  // TIME_WAIT.
  setsockopt(state_->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));  // 0: the kernel picks one
  if (bind(state_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(state_->listenFd, 64) != 0) {
    AbortFixture("loopback server bind/listen");
  }
  socklen_t length = sizeof address;
  // With port 0, the kernel's choice is known only after bind, so it is read back for Port and
  // Url.
  getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  state_->port = ntohs(address.sin_port);
  // The acceptor gets the raw State pointer; state_ is not moved or freed until the destructor has
  // joined it.
  state_->acceptor = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

LoopbackServer::LoopbackServer(ReplyFunction reply, const OnUnixSocket& where)
    : state_(std::make_unique<State>()) {
  state_->reply = std::move(reply);
  state_->stopFd = eventfd(0, EFD_CLOEXEC);
  state_->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->stopFd < 0 || state_->listenFd < 0) AbortFixture("unix socket server socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating NUL, which the zeroed address supplies after the
  // copy.
  if (where.path.size() >= sizeof address.sun_path) AbortFixture("unix socket path too long");
  where.path.copy(address.sun_path, where.path.size());
  // A socket file left at the path would make bind fail, so it is removed first.
  unlink(where.path.c_str());
  if (bind(state_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(state_->listenFd, 64) != 0) {
    AbortFixture("unix socket server bind/listen");
  }
  state_->acceptor = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  std::uint64_t one = 1;
  // Nothing ever reads the eventfd, so after this one write it stays readable, and every present
  // and later poll on it sees the stop.
  if (write(state_->stopFd, &one, sizeof one) != sizeof one) AbortFixture("loopback server stop");
  state_->acceptor.join();
  // No new connection threads start once the acceptor has ended.
  for (std::thread& connection : state_->connections) connection.join();
  close(state_->listenFd);
  close(state_->stopFd);
}

int LoopbackServer::Port() const {
  return state_->port;
}

std::string LoopbackServer::HostAndPort() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

std::string LoopbackServer::Url(std::string_view path) const {
  // Only the TCP constructor given a TLS identity sets tls, so only such a server gives https.
  return (state_->tls ? "https://" : "http://") + HostAndPort() + std::string(path);
}

std::vector<std::string> LoopbackServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int LoopbackServer::OpenConnections() const {
  return state_->open.load();
}

int LoopbackServer::AcceptedConnections() const {
  return state_->accepted.load();
}

std::vector<std::chrono::steady_clock::time_point> LoopbackServer::HangUps() const {
  std::lock_guard lock(state_->mutex);
  return state_->hangUps;
}

// Each call takes the next reply under the mutex; once they run out the last one repeats, and an
// empty list gives a default ServerReply. With replies A and B, the requests get A, B, B, B and so
// on.
ReplyFunction ReplyInTurn(std::vector<ServerReply> replies) {
  struct Turns {
    std::mutex mutex;
    std::vector<ServerReply> replies;
    size_t next = 0;
  };
  auto turns = std::make_shared<Turns>();
  turns->replies = std::move(replies);
  // Copies of the returned function share one Turns, so they share one turn counter.
  return [turns](const std::string&) {
    std::lock_guard lock(turns->mutex);
    if (turns->replies.empty()) return ServerReply{};
    size_t index = std::min(turns->next, turns->replies.size() - 1);
    ++turns->next;
    return turns->replies[index];
  };
}

std::unique_ptr<LoopbackServer> ServerAnsweringAsItself(std::vector<ServerReply> replies) {
  auto port = std::make_shared<std::atomic<int>>(0);
  auto inTurn = std::make_shared<ReplyFunction>(ReplyInTurn(std::move(replies)));
  auto server = std::make_unique<LoopbackServer>([port, inTurn](const std::string& request) {
    ServerReply reply = (*inTurn)(request);
    const std::string host = "127.0.0.1:" + std::to_string(port->load());
    for (size_t at; (at = reply.bytes.find("{HOST}")) != std::string::npos;) {
      reply.bytes.replace(at, 6, host);
    }
    return reply;
  });
  // The port is known only once the server is built, so it is stored here for the reply function
  // to read.
  port->store(server->Port());
  return server;
}

ServerReply OkReply(std::string_view body, std::string_view extraHeaderLines) {
  // Content-Length comes from the body's size; each extra header line must end with its own CRLF,
  // since only the blank line's CRLF is added.
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  bytes.append(extraHeaderLines).append("\r\n").append(body);
  return {.bytes = std::move(bytes)};
}

ServerReply ChunkedReply(const std::vector<std::string>& chunks, std::string_view extraHeaderLines,
                         std::chrono::milliseconds pause) {
  ServerReply reply{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"};
  reply.bytes.append(extraHeaderLines).append("\r\n");
  for (const std::string& chunk : chunks) {
    char size[24];
    // Chunk sizes are hex without padding, so a 26-byte chunk gets '1A\r\n'. Each chunk is its own
    // piece sent after `pause`, and the final zero-size chunk ends the body.
    std::snprintf(size, sizeof size, "%zX\r\n", chunk.size());
    reply.pieces.push_back({.pause = pause, .bytes = size + chunk + "\r\n"});
  }
  reply.pieces.push_back({.pause = pause, .bytes = "0\r\n\r\n"});
  return reply;
}

std::string RequestLine(std::string_view request) {
  // Without a CRLF, the whole request is returned.
  return std::string(request.substr(0, request.find("\r\n")));
}

std::string RequestHead(std::string_view request) {
  size_t length = HeadLength(request);
  // The head keeps the CRLF that ends the last header line but drops the blank line; without a
  // complete head, the whole request is returned.
  return std::string(length == 0 ? request : request.substr(0, length - 2));
}

std::string RequestBody(std::string_view request) {
  size_t length = HeadLength(request);
  return length == 0 ? std::string() : std::string(request.substr(length));
}

std::vector<std::string> RequestHeaderLines(std::string_view request) {
  std::string head = RequestHead(request);
  std::vector<std::string> lines;
  size_t start = head.find("\r\n");
  // Starts after the request line, so that line is never included; for a head ending '\r\nA:
  // 1\r\n', the loop yields 'A: 1' and stops when start reaches the final CRLF.
  while (start != std::string::npos && start + 2 < head.size()) {
    size_t end = head.find("\r\n", start + 2);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(start + 2, end - start - 2));
    start = end;
  }
  return lines;
}

}  // namespace quibo::test
