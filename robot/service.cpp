#include "robot/service.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <thread>
#include <unordered_set>

#include "robot/answerer.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kChatPath = "/ajax.php";

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Each thread draws its own phrasing choices; no lock, no shared state.
std::uint64_t NextVariety() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// The second's "YYYY-MM-DDTHH:MM:SSZ", formatted once a second per thread.
std::string_view UtcTimestamp() {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    second = now;
  }
  return text;
}

// "ip:port" of a socket address; "?" for a family the robot does not listen on.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
  }
  return false;
}

void WriteLine(std::string_view line) {
  // One write per line keeps lines from different threads whole, and
  // bypasses stdio's lock on stderr, which every thread would queue for.
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = write(STDERR_FILENO, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

struct HeadSize {
  size_t lines = 0;
  size_t bytes = 0;
  int lengths = 0;       // Content-Length headers
  bool chunked = false;  // a Transfer-Encoding header
};

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& size = *static_cast<HeadSize*>(cls);
  ++size.lines;
  if (strcasecmp(key, "Content-Length") == 0) ++size.lengths;
  if (strcasecmp(key, "Transfer-Encoding") == 0) size.chunked = true;
  size.bytes += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;  // ": ", CRLF
  return MHD_YES;
}

// What the head alone decides: a refusal, or nothing when the body may come.
std::optional<HttpAnswer> JudgeHead(MHD_Connection* connection, std::string_view path,
                                    std::string_view method, std::string_view version) {
  HeadSize head{0, method.size() + path.size() + version.size() + 4};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CountHeader, &head);
  if (head.lines > kMostHeaderLines || head.bytes > kLargestHead) {
    return HttpAnswer{431, "the request head is over 16 KiB or 100 header lines"};
  }
  // Two framings of one body let a request hide another behind it.
  if (head.lengths > 1 || (head.lengths == 1 && head.chunked)) {
    return HttpAnswer{400, "the request's body length is given more than once"};
  }
  if (path != kChatPath) return HttpAnswer{404, "not found: the chat robot answers POST /ajax.php"};
  if (method != "POST") return HttpAnswer{405, "only POST is allowed here", {{"Allow", "POST"}}};
  // quibo never compresses; inflating a small body can make a huge one.
  if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Encoding") != nullptr) {
    return HttpAnswer{415, "encoded (compressed) bodies are not accepted"};
  }
  if (const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
    const std::string_view digits = length;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    if (error == std::errc::result_out_of_range || (error == std::errc() && bytes > kLargestBody)) {
      return HttpAnswer{413, "the request body is larger than 64 KiB"};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port > 65535) return std::nullopt;
  return ListenAddress{std::string(text.substr(0, colon)), port};
}

std::optional<std::string_view> FormField(std::string_view body, std::string_view name) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(start, end - start);
    const size_t equals = field.find('=');
    if (field.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

HttpAnswer AnswerChatRequest(std::string_view body, const Moment& now, std::uint64_t variety,
                             const std::vector<Topic>& topics) {
  const auto para = FormField(body, "para");
  if (!para) return {400, "missing the form field \"para\""};
  const Text message = PercentDecode(Text(*para));
  const Reply reply = AnswerMessage(message, now, variety, topics);
  return {200, PercentEncode(reply.text)};
}

Moment LocalMoment() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_wday,        local.tm_hour,    local.tm_min};
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// One connection as the event threads keep it, from its start to its close.
struct Peer {
  int socket = -1;
  std::string remote;                   // "ip:port", for the log
  Clock::time_point due = kNoDeadline;  // guarded by Server::peersMutex_

  // The request in progress, touched by the connection's event thread, and
  // while the connection is suspended by the answer thread that holds it.
  Clock::time_point start;
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;
  bool headJudged = false;
  bool whole = false;              // the body has arrived; an answer is being made
  bool counted = false;            // among the requests Stop lets finish
  std::optional<HttpAnswer> made;  // by an answer thread, not yet sent
  int status = 0;                  // of the answer sent

  void BeginRequest() {
    start = Clock::now();
    method.clear();
    path.clear();
    body.clear();
    cookie.clear();
    headJudged = whole = counted = false;
    made.reset();
    status = 0;
  }
};

namespace {

// The library takes an answer only before the body or after all of it. A
// body that outgrows the limit on its way gets its 413 here, on the socket
// itself, and the connection is ended rather than read to the end.
MHD_Result RefuseOversizedBody(Peer& peer) {
  static constexpr std::string_view kReason = "the request body is larger than 64 KiB";
  const std::string response =
      "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Type: " +
      std::string(kPlainText) + "\r\nContent-Length: " + std::to_string(kReason.size()) +
      "\r\n\r\n" + std::string(kReason);
  // A few hundred bytes on a connection that has sent but not yet been sent
  // anything fit in its empty send buffer: one send does.
  const ssize_t sent =
      send(peer.socket, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(response.size())) shutdown(peer.socket, SHUT_WR);
  peer.status = 413;
  return MHD_NO;
}

}  // namespace

// A request handed to an answer thread. Whoever settles it first (the
// answer thread with its answer, or Stop with a refusal) resumes the
// connection; the other leaves the connection alone.
struct Ticket {
  Mutex mutex;
  bool settled QUIBO_GUARDED_BY(mutex) = false;
  MHD_Connection* connection = nullptr;
  Peer* peer = nullptr;
  std::string body;
  std::string cookie;
};

class ChatService::Server {
 public:
  Server(const ChatService& service, const ServiceLimits& limits)
      : service_(service), limits_(limits) {}
  ~Server() { Finish(); }

  [[nodiscard]] bool Start(int listenSocket);
  // Lets requests being answered finish within the limit, then closes all.
  void Finish();

 private:
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* data,
                              size_t* size, void** context);
  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode);
  static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code);

  MHD_Result Handle(MHD_Connection* connection, Peer& peer, const char* url, const char* method,
                    const char* version, const char* data, size_t* size);
  MHD_Result Respond(MHD_Connection* connection, Peer& peer, HttpAnswer answer);
  void Log(const Peer& peer) const;

  void BeginAnswer(Peer& peer);
  void CloseLatecomers();
  void HandOver(MHD_Connection* connection, Peer& peer);
  void AnswerTickets();
  void SettleTickets();

  const ChatService& service_;
  const ServiceLimits limits_;
  MHD_Daemon* daemon_ = nullptr;

  Mutex peersMutex_;
  std::unordered_set<Peer*> peers_ QUIBO_GUARDED_BY(peersMutex_);
  int inFlight_ QUIBO_GUARDED_BY(peersMutex_) = 0;  // requests being answered
  bool finishing_ QUIBO_GUARDED_BY(peersMutex_) = false;
  std::thread reaper_;

  Mutex ticketsMutex_;
  std::condition_variable ticketWaiting_;
  std::deque<std::shared_ptr<Ticket>> queue_ QUIBO_GUARDED_BY(ticketsMutex_);
  std::unordered_set<std::shared_ptr<Ticket>> open_ QUIBO_GUARDED_BY(ticketsMutex_);
  bool answering_ QUIBO_GUARDED_BY(ticketsMutex_) = true;
  std::vector<std::thread> answerers_;
};

bool ChatService::Server::Start(int listenSocket) {
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_TURBO;
  if (limits_.answerThreads > 0) flags |= MHD_ALLOW_SUSPEND_RESUME;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listenSocket,
      MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, limits_.eventThreads), MHD_OPTION_CONNECTION_LIMIT,
      std::max(1u, limits_.connections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits_.idleSeconds),
      // Room for a head a little past kLargestHead, so that JudgeHead sees
      // it and answers 431; a larger one is refused by the library itself.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * kLargestHead),
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_URI_LOG_CALLBACK,
      &OnRequestLine, this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this, MHD_OPTION_END);
  if (daemon_ == nullptr) return false;
  reaper_ = std::thread([this] { CloseLatecomers(); });
  for (unsigned i = 0; i < limits_.answerThreads; ++i) {
    answerers_.emplace_back([this] { AnswerTickets(); });
  }
  return true;
}

void ChatService::Server::Finish() {
  if (daemon_ == nullptr) return;
  // No new connections from here on; the listening socket is ours to close.
  const MHD_socket listening = MHD_quiesce_daemon(daemon_);
  if (listening != MHD_INVALID_SOCKET) close(listening);
  // Looked at every few milliseconds rather than waited for on a condition
  // with a timeout, whose clock some sanitizer runtimes do not keep.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(limits_.stopMilliseconds);
  for (;;) {
    {
      MutexLock lock(peersMutex_);
      if (inFlight_ == 0 || Clock::now() >= giveUp) {
        finishing_ = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SettleTickets();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  reaper_.join();
  {
    MutexLock lock(ticketsMutex_);
    answering_ = false;
  }
  ticketWaiting_.notify_all();
  for (std::thread& t : answerers_) t.join();
  answerers_.clear();
}

MHD_Result ChatService::Server::OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                          const char* method, const char* version, const char* data,
                                          size_t* size, void** context) {
  auto* peer = static_cast<Peer*>(*context);
  if (peer == nullptr) return MHD_NO;
  return static_cast<Server*>(cls)->Handle(connection, *peer, url, method, version, data, size);
}

MHD_Result ChatService::Server::Handle(MHD_Connection* connection, Peer& peer, const char* url,
                                       const char* method, const char* version, const char* data,
                                       size_t* size) {
  if (peer.status != 0) {  // answered already; whatever still arrives is dropped
    *size = 0;
    return MHD_YES;
  }
  if (!peer.headJudged) {
    peer.headJudged = true;
    peer.method = method;
    peer.path = url;
    if (auto refusal = JudgeHead(connection, peer.path, peer.method, version)) {
      return Respond(connection, peer, std::move(*refusal));
    }
    if (const char* cookie = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Cookie")) {
      peer.cookie = cookie;
    }
    return MHD_YES;
  }
  if (*size > 0) {
    // However the body is framed (a length or chunks), it is counted here.
    if (peer.body.size() + *size > kLargestBody) return RefuseOversizedBody(peer);
    peer.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  if (peer.made) return Respond(connection, peer, std::move(*peer.made));
  if (peer.whole) return MHD_YES;
  peer.whole = true;
  BeginAnswer(peer);
  if (limits_.answerThreads == 0) {
    return Respond(connection, peer, service_.Answer(peer.body, peer.cookie));
  }
  HandOver(connection, peer);
  return MHD_YES;
}

MHD_Result ChatService::Server::Respond(MHD_Connection* connection, Peer& peer, HttpAnswer answer) {
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", kPlainText);
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // After a refusal the rest of the request (a body, or bytes that did not
  // parse) cannot be told from a next request: the connection ends.
  if (answer.status == 400 || (answer.status >= 400 && !peer.whole)) {
    MHD_add_response_header(response, "Connection", "close");
  }
  peer.status = answer.status;
  BeginAnswer(peer);
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

void* ChatService::Server::OnRequestLine(void*, const char*, MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info != nullptr ? static_cast<Peer*>(info->socket_context) : nullptr;
  if (peer != nullptr) peer->BeginRequest();
  return peer;
}

void ChatService::Server::OnCompleted(void* cls, MHD_Connection*, void** context,
                                      MHD_RequestTerminationCode) {
  auto* peer = static_cast<Peer*>(*context);
  if (peer == nullptr) return;
  auto& server = *static_cast<Server*>(cls);
  if (peer->status != 0) server.Log(*peer);
  {
    MutexLock lock(server.peersMutex_);
    if (peer->counted) --server.inFlight_;
    // A kept-alive connection has the same time again for its next request.
    if (!server.finishing_) {
      peer->due = Clock::now() + std::chrono::seconds(server.limits_.requestSeconds);
    }
  }
  peer->BeginRequest();
}

void ChatService::Server::OnConnection(void* cls, MHD_Connection* connection, void** context,
                                       MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto peer = std::make_unique<Peer>();
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      peer->socket = info->connect_fd;
    }
    if (const auto* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      peer->remote = AddressText(info->client_addr);
    }
    peer->due = Clock::now() + std::chrono::seconds(server.limits_.requestSeconds);
    MutexLock lock(server.peersMutex_);
    server.peers_.insert(peer.get());
    *context = peer.release();
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* peer = static_cast<Peer*>(*context);
    if (peer == nullptr) return;
    {
      // The socket is closed after this returns, so the reaper never shuts
      // down a descriptor that has been reused.
      MutexLock lock(server.peersMutex_);
      server.peers_.erase(peer);
      if (peer->counted) --server.inFlight_;
    }
    delete peer;
    *context = nullptr;
  }
}

void ChatService::Server::Log(const Peer& peer) const {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - peer.start).count();
  // "2024-01-02T03:04:05Z 127.0.0.1:54321 POST /ajax.php 200 0.3ms"
  std::string line;
  line.reserve(128);
  line += UtcTimestamp();
  line += ' ';
  line += peer.remote;
  line += ' ';
  line += EscapeForLog(std::string_view(peer.method).substr(0, 16));
  line += ' ';
  line += EscapeForLog(std::string_view(peer.path).substr(0, 200));
  line += ' ';
  line += std::to_string(peer.status);
  line += ' ';
  char number[32];
  const auto end = std::to_chars(number, number + sizeof number, ms, std::chars_format::fixed, 1);
  line.append(number, end.ptr);
  line += "ms\n";
  WriteLine(line);
}

// From here the request is being answered: no deadline, and Stop lets it
// finish. A request still arriving is neither; Stop cuts it off.
void ChatService::Server::BeginAnswer(Peer& peer) {
  MutexLock lock(peersMutex_);
  peer.due = kNoDeadline;
  if (!peer.counted) ++inFlight_;
  peer.counted = true;
}

// Shuts down, every so often, the connections whose request has not arrived
// whole in time; the event thread that owns each then sees it end and closes
// it. Shutting down rather than closing leaves the descriptor to its owner.
void ChatService::Server::CloseLatecomers() {
  constexpr auto kLookAgain = std::chrono::milliseconds(200);
  for (;;) {
    std::this_thread::sleep_for(kLookAgain);
    MutexLock lock(peersMutex_);
    if (finishing_) return;
    const auto now = Clock::now();
    for (Peer* peer : peers_) {
      if (peer->due > now) continue;
      shutdown(peer->socket, SHUT_RDWR);
      peer->due = kNoDeadline;
    }
  }
}

void ChatService::Server::HandOver(MHD_Connection* connection, Peer& peer) {
  auto ticket = std::make_shared<Ticket>();
  ticket->connection = connection;
  ticket->peer = &peer;
  ticket->body = peer.body;
  ticket->cookie = peer.cookie;
  MHD_suspend_connection(connection);
  {
    MutexLock lock(ticketsMutex_);
    queue_.push_back(ticket);
    open_.insert(ticket);
  }
  ticketWaiting_.notify_one();
}

void ChatService::Server::AnswerTickets() {
  for (;;) {
    std::shared_ptr<Ticket> ticket;
    {
      MutexLock lock(ticketsMutex_);
      while (queue_.empty() && answering_) ticketWaiting_.wait(lock.native());
      if (queue_.empty()) return;
      ticket = std::move(queue_.front());
      queue_.pop_front();
    }
    HttpAnswer answer = service_.Answer(ticket->body, ticket->cookie);
    {
      MutexLock lock(ticket->mutex);
      if (!ticket->settled) {
        ticket->settled = true;
        ticket->peer->made = std::move(answer);
        MHD_resume_connection(ticket->connection);
      }
    }
    MutexLock lock(ticketsMutex_);
    open_.erase(ticket);
  }
}

// Answers every request still waiting for an answer thread with 503, so that
// no connection stays suspended when the library stops.
void ChatService::Server::SettleTickets() {
  MutexLock lock(ticketsMutex_);
  for (const auto& ticket : open_) {
    MutexLock settle(ticket->mutex);
    if (ticket->settled) continue;
    ticket->settled = true;
    ticket->peer->made = HttpAnswer{503, "the robot is stopping"};
    MHD_resume_connection(ticket->connection);
  }
  queue_.clear();
  open_.clear();
}

ChatService::ChatService(std::vector<Topic> topics, ServiceLimits limits)
    : ChatService(std::make_shared<Answerer>(std::move(topics)), limits) {}

ChatService::ChatService(std::shared_ptr<Answerer> answerer, ServiceLimits limits)
    : answerer_(std::move(answerer)), limits_(limits) {}

ChatService::~ChatService() {
  server_.reset();
  if (listenSocket_ >= 0) close(listenSocket_);
}

HttpAnswer ChatService::Answer(std::string_view body, std::string_view cookie) const {
  return answerer_->Answer(body, cookie, LocalMoment(), NextVariety());
}

ChatService::BindResult ChatService::Bind(const ListenAddress& address) {
  std::string host = address.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return {-1, EADDRNOTAVAIL};
  }
  int error = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR alone: a restart may take over a port left in TIME_WAIT,
    // but a second robot may not share a port that one is listening on.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, limits_.backlog) != 0) {
      error = errno;
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    const auto* local = reinterpret_cast<const sockaddr*>(&bound);
    const int boundPort = ntohs(local->sa_family == AF_INET
                                    ? reinterpret_cast<const sockaddr_in*>(local)->sin_port
                                    : reinterpret_cast<const sockaddr_in6*>(local)->sin6_port);
    const bool loopback = IsLoopback(local);
    freeaddrinfo(found);
    listenSocket_ = fd;
    return {boundPort, 0, loopback};
  }
  freeaddrinfo(found);
  return {-1, error};
}

bool ChatService::Serve() {
  if (listenSocket_ < 0) return false;
  server_ = std::make_unique<Server>(*this, limits_);
  if (!server_->Start(listenSocket_)) return false;
  listenSocket_ = -1;  // the server's now
  {
    MutexLock lock(stopMutex_);
    while (!stopping_) stopRequested_.wait(lock.native());
  }
  server_->Finish();
  return true;
}

void ChatService::Stop() {
  {
    MutexLock lock(stopMutex_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
}

}  // namespace quibo::robot
