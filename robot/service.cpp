#include "robot/service.h"

#include <microhttpd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_set>

#include "base/whole_write.h"
#include "robot/answer_queue.h"
#include "robot/answer_relay.h"
#include "robot/answerer.h"
#include "robot/engine.h"
#include "robot/request_log.h"
#include "robot/request_site.h"
#include "text/ascii.h"

namespace quibo::robot {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Each thread draws its own phrasing choices; no lock, no shared state.
std::uint64_t NextVariety() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// What the limits and the site rules look at in a request's head.
struct HeadLines {
  RequestHead limits;
  SiteHead site;
};

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& lines = *static_cast<HeadLines*>(cls);
  RequestHead& head = lines.limits;
  ++head.headerLines;
  const std::string_view text = value != nullptr ? value : "";
  // Most lines are none of those looked at: their first letter says so,
  // without a comparison of the whole name.
  switch (AsciiToLower(key[0])) {
    case 'c':
      if (strcasecmp(key, "Content-Length") == 0) ++head.lengthLines;
      if (strcasecmp(key, "Content-Encoding") == 0) head.contentEncoded = true;
      break;
    case 't':
      if (strcasecmp(key, "Transfer-Encoding") == 0) head.transferCoded = true;
      break;
    case 'h':
      if (strcasecmp(key, "Host") == 0 && lines.site.hostLines++ == 0) lines.site.host = text;
      break;
    case 'o':
      if (strcasecmp(key, "Origin") == 0 && lines.site.originLines++ == 0) {
        lines.site.origin = text;
      }
      break;
    case 's':
      if (strcasecmp(key, "Sec-Fetch-Site") == 0) lines.site.fetchSite = text;
      break;
    default:
      break;
  }
  head.headerBytes += std::strlen(key) + text.size() + 4;  // ": ", CRLF
  return MHD_YES;
}

// What the limits and the site rules look at in a request's head, as the
// library parsed it.
HeadLines ReadHead(MHD_Connection* connection, std::string_view path, std::string_view method,
                   std::string_view version) {
  HeadLines lines;
  RequestHead& head = lines.limits;
  head.method = method;
  head.path = path;
  head.version = version;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CountHeader, &lines);
  if (const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
    head.contentLength = length;
  }
  return lines;
}

}  // namespace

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
  std::string refusal;  // why the request was refused, for the log
  bool headJudged = false;
  bool whole = false;                  // the body has arrived; an answer is being made
  bool counted = false;                // among the requests Stop lets finish
  std::shared_ptr<AnswerRelay> relay;  // the answer an answer thread makes
  std::optional<HttpAnswer> gathered;  // made with the others of its wake-up, to be sent
  int status = 0;                      // of the answer sent

  void BeginRequest() {
    start = Clock::now();
    method.clear();
    path.clear();
    body.clear();
    cookie.clear();
    refusal.clear();
    headJudged = whole = counted = false;
    LetGoOfRelay();
    gathered.reset();
    status = 0;
  }
  // The request is over or the connection closing: the answer thread, if it
  // still works on the answer, no longer reaches the connection.
  void LetGoOfRelay() {
    if (relay) relay->Closed();
    relay.reset();
  }
};

namespace {

// The library takes an answer only before the body or after all of it. A
// body that outgrows the limit on its way gets its 413 here, on the socket
// itself, and the connection is ended rather than read to the end.
MHD_Result RefuseOversizedBody(Peer& peer) {
  const std::string response = OversizedBodyResponse(kPlainText);
  // A few hundred bytes on a connection that has sent but not yet been sent
  // anything fit in its empty send buffer: one send does.
  const ssize_t sent =
      send(peer.socket, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(response.size())) shutdown(peer.socket, SHUT_WR);
  peer.status = 413;
  return MHD_NO;
}

}  // namespace

// One event thread: a daemon of its own on the shared listening socket, run
// by the thread's own loop, so that the requests one wake-up brings can be
// answered together once the library has handed them all over, and the
// request log written a few lines at a time.
struct EventLoop {
  MHD_Daemon* daemon = nullptr;
  std::thread thread;
  std::atomic<bool> quiesce{false};   // asked to stop accepting
  std::atomic<bool> quiesced{false};  // has stopped accepting
  std::atomic<bool> end{false};       // asked to return
  // The requests of this wake-up waiting to be answered together.
  std::vector<Peer*> gathered;
  RequestLogBuffer log;
};

namespace {

// The loop of the thread running now, if it is an event thread.
thread_local EventLoop* thisThreadsLoop = nullptr;

// How long an idle event thread waits before it looks whether it is asked to
// stop: the library has no wake-up for its caller's own news.
constexpr int kLookAgainMilliseconds = 100;

}  // namespace

class ChatService::Server {
 public:
  Server(const ChatService& service, const ServiceLimits& limits)
      : service_(service), limits_(limits), gather_(service.answerer_->GathersMessages()) {}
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
  MHD_Result RespondFromRelay(MHD_Connection* connection, Peer& peer);
  void Log(const Peer& peer) const;

  void BeginAnswer(Peer& peer);
  void CloseLatecomers();
  void HandOver(MHD_Connection* connection, Peer& peer, std::string_view version);
  void Run(EventLoop& loop);
  void AnswerGathered(EventLoop& loop);
  // Asks every event thread to stop accepting, and waits until each has.
  void Quiesce();

  const ChatService& service_;
  const ServiceLimits limits_;
  // Requests are answered together per wake-up rather than one by one.
  const bool gather_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  int listening_ = -1;

  Mutex peersMutex_;
  std::unordered_set<Peer*> peers_ QUIBO_GUARDED_BY(peersMutex_);
  int inFlight_ QUIBO_GUARDED_BY(peersMutex_) = 0;  // requests being answered
  bool finishing_ QUIBO_GUARDED_BY(peersMutex_) = false;
  std::thread reaper_;
  std::unique_ptr<AnswerQueue> answerQueue_;  // when answers are made on threads of their own
};

bool ChatService::Server::Start(int listenSocket) {
  // Ready before the library starts: connections held since Bind may be
  // handed over the moment it does.
  if (limits_.answerThreads > 0) {
    answerQueue_ = std::make_unique<AnswerQueue>(
        limits_.answerThreads,
        [this](std::string_view body, std::string_view cookie, AnswerStream* stream) {
          return service_.Answer(body, cookie, stream);
        },
        // An answer thread's idle connection to an engine is closed before
        // the engine closes it, so none lingers half-closed.
        &ReleaseIdleEngineConnection);
  }
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_TURBO;
  if (limits_.answerThreads > 0) flags |= MHD_ALLOW_SUSPEND_RESUME;
  const unsigned threads = std::max(1u, limits_.eventThreads);
  const unsigned connections = std::max(threads, limits_.connections);
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<EventLoop>();
    // The connections shared out as the library does among its own threads.
    const unsigned limit = connections / threads + (i < connections % threads ? 1 : 0);
    loop->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_LISTEN_SOCKET, listenSocket,
        MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits_.idleSeconds),
        // Room for a head a little past kLargestHead, so that JudgeHead sees
        // it and answers 431; a larger one is refused by the library itself.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * kLargestHead),
        MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_URI_LOG_CALLBACK,
        &OnRequestLine, this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this, MHD_OPTION_END);
    if (loop->daemon == nullptr) {
      // The socket stays the caller's: quiesced, no daemon closes it.
      for (const auto& started : loops_) {
        (void)MHD_quiesce_daemon(started->daemon);
        MHD_stop_daemon(started->daemon);
      }
      loops_.clear();
      return false;
    }
    loops_.push_back(std::move(loop));
  }
  listening_ = listenSocket;
  for (const auto& loop : loops_) {
    loop->thread = std::thread([this, &loop = *loop] { Run(loop); });
  }
  reaper_ = std::thread([this] { CloseLatecomers(); });
  return true;
}

void ChatService::Server::Run(EventLoop& loop) {
  thisThreadsLoop = &loop;
  for (;;) {
    int wait = kLookAgainMilliseconds;
    if (const auto due = loop.log.DueIn(Clock::now())) {
      wait = std::min(wait, static_cast<int>(due->count()));
    }
    if (MHD_run_wait(loop.daemon, wait) != MHD_YES) {
      // Only a failing epoll says no; it is not to be spun on.
      std::this_thread::sleep_for(std::chrono::milliseconds(kLookAgainMilliseconds));
    }
    // What the wake-up brought is answered at once; its answers go out in
    // the next run, which does not wait while requests lack their answer.
    if (!loop.gathered.empty()) AnswerGathered(loop);
    loop.log.FlushIfDue(Clock::now());
    if (loop.quiesce.load(std::memory_order_acquire) &&
        !loop.quiesced.load(std::memory_order_relaxed)) {
      (void)MHD_quiesce_daemon(loop.daemon);
      loop.quiesced.store(true, std::memory_order_release);
    }
    if (loop.end.load(std::memory_order_acquire)) break;
  }
  loop.log.Flush();
  thisThreadsLoop = nullptr;
}

// The requests gathered in one wake-up, answered together: with a store
// across a network, their conversations are read in one exchange and kept
// in another.
void ChatService::Server::AnswerGathered(EventLoop& loop) {
  std::vector<Answerer::Request> requests;
  requests.reserve(loop.gathered.size());
  for (const Peer* peer : loop.gathered) {
    requests.push_back({peer->body, peer->cookie, NextVariety()});
  }
  std::vector<HttpAnswer> answers = service_.AnswerAll(requests);
  for (size_t i = 0; i < answers.size(); ++i) loop.gathered[i]->gathered = std::move(answers[i]);
  loop.gathered.clear();
}

void ChatService::Server::Quiesce() {
  for (const auto& loop : loops_) loop->quiesce.store(true, std::memory_order_release);
  for (const auto& loop : loops_) {
    while (!loop->quiesced.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void ChatService::Server::Finish() {
  if (loops_.empty()) return;
  // No new connections from here on; the listening socket is ours to close.
  Quiesce();
  close(listening_);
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
  // No connection may stay suspended when the library stops.
  if (answerQueue_) answerQueue_->SettleAll(HttpAnswer{503, "the robot is stopping"});
  for (const auto& loop : loops_) loop->end.store(true, std::memory_order_release);
  for (const auto& loop : loops_) loop->thread.join();
  // Connections still open are closed here; their lines go straight out.
  for (const auto& loop : loops_) MHD_stop_daemon(loop->daemon);
  loops_.clear();
  reaper_.join();
  if (answerQueue_) answerQueue_->Stop();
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
    const HeadLines lines = ReadHead(connection, peer.path, peer.method, version);
    // Before anything else: what is not for this robot learns nothing more.
    if (auto why = SiteRefusal(lines.site, service_.site_,
                               [&peer] { return LocalAddressText(peer.socket); })) {
      peer.refusal = std::move(*why);
      return Respond(connection, peer, HttpAnswer{403, "forbidden: " + peer.refusal});
    }
    if (auto refusal = JudgeHead(lines.limits, service_.otherPath_)) {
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
  if (peer.gathered) {
    HttpAnswer answer = std::move(*peer.gathered);
    peer.gathered.reset();
    return Respond(connection, peer, std::move(answer));
  }
  if (peer.relay) return RespondFromRelay(connection, peer);
  if (peer.whole) return MHD_YES;
  peer.whole = true;
  BeginAnswer(peer);
  if (!service_.otherPath_.empty() && peer.path == service_.otherPath_) {
    return Respond(connection, peer, service_.answerOther_(peer.body));
  }
  // While no engine answers, the rules do, as quickly here as anywhere.
  const bool rules = limits_.answerThreads == 0 || !service_.answerer_->Engine()->Present();
  if (rules && gather_ && thisThreadsLoop != nullptr) {
    // Waits for the others the same wake-up brings. Without an answer the
    // library asks again on its next run, which its loop makes at once
    // once the wake-up's answers are made; suspending it instead would cost
    // the library a wake-up of its own per connection.
    thisThreadsLoop->gathered.push_back(&peer);
    return MHD_YES;
  }
  if (rules) {
    return Respond(connection, peer, service_.Answer(peer.body, peer.cookie));
  }
  HandOver(connection, peer, version);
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

// The relay woke the connection: the answer is made whole, or its first
// parts have come (they go as a chunked body, each part as it comes).
MHD_Result ChatService::Server::RespondFromRelay(MHD_Connection* connection, Peer& peer) {
  if (std::optional<HttpAnswer> whole = peer.relay->TakeWhole()) {
    return Respond(connection, peer, std::move(*whole));
  }
  HttpAnswer::Headers headers;
  MHD_Response* response = peer.relay->PartsResponse(headers);
  // The relay wakes the connection only with something to send: with
  // nothing, the library could not make the response, and the connection
  // is given up.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", kPlainText);
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  peer.status = 200;
  const MHD_Result queued = MHD_queue_response(connection, 200, response);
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
    peer->LetGoOfRelay();
    delete peer;
    *context = nullptr;
  }
}

void ChatService::Server::Log(const Peer& peer) const {
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - peer.start).count();
  const std::string line =
      RequestLogLine(peer.remote, peer.method, peer.path, peer.status, ms, peer.refusal);
  if (thisThreadsLoop != nullptr) {
    thisThreadsLoop->log.Add(line, now);
  } else {
    WriteWhole(STDERR_FILENO, line);  // closed at a stop, after the event threads
  }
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

// The connection waits, suspended, while an answer thread makes the answer;
// the relay wakes it when the answer's first parts or the whole answer come.
void ChatService::Server::HandOver(MHD_Connection* connection, Peer& peer,
                                   std::string_view version) {
  peer.relay =
      std::make_shared<AnswerRelay>(connection, peer.socket, version == MHD_HTTP_VERSION_1_1);
  peer.relay->Await();
  answerQueue_->Add(
      peer.body, peer.cookie,
      [relay = peer.relay](HttpAnswer answer) { relay->Finish(std::move(answer)); }, peer.relay);
}

ChatService::ChatService(std::vector<Topic> topics, ServiceLimits limits)
    : ChatService(std::make_shared<Answerer>(std::move(topics)), limits) {}

ChatService::ChatService(std::shared_ptr<Answerer> answerer, ServiceLimits limits)
    : answerer_(std::move(answerer)), limits_(limits) {}

ChatService::~ChatService() {
  server_.reset();
  if (listenSocket_ >= 0) close(listenSocket_);
}

HttpAnswer ChatService::Answer(std::string_view body, std::string_view cookie,
                               AnswerStream* stream) const {
  return answerer_->Answer(body, cookie, LocalMoment(), NextVariety(), stream);
}

std::vector<HttpAnswer> ChatService::AnswerAll(
    const std::vector<Answerer::Request>& requests) const {
  return answerer_->AnswerAll(requests, LocalMoment());
}

ChatService::BindResult ChatService::Bind(const ListenAddress& address) {
  ListeningSocket socket = OpenListeningSocket(address, limits_.backlog);
  if (socket.fd < 0) return {-1, socket.error};
  listenSocket_ = socket.fd;
  socketFile_ = std::move(socket.file);
  site_ = SiteRulesFor(address.host, socket.port, allowedHosts_, allowedOrigins_);
  site_.checkHost = address.socketPath.empty();
  return {socket.port, 0, socket.loopbackOnly};
}

void ChatService::AllowSites(std::vector<std::string> hosts, std::vector<std::string> origins) {
  allowedHosts_ = std::move(hosts);
  allowedOrigins_ = std::move(origins);
}

void ChatService::AnswerAlso(std::string_view path,
                             std::function<HttpAnswer(std::string_view body)> answer) {
  otherPath_ = std::string(path);
  answerOther_ = std::move(answer);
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
