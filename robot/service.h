// The robot's HTTP face: POST /ajax.php with the form body "para=" followed by
// the message's UTF-8 bytes, every byte percent-encoded; the answer is the
// reply's UTF-8 bytes encoded the same way, as text/plain; charset=utf-8.
//
// A robot on TCP answers only requests that name it as their Host and come
// from no web page (request_site.h); the others get 403.
//
// Connections are watched by a few event threads and cost no thread while
// they are idle or slow: a request gets CPU only once it has arrived whole,
// and a connection that has not sent a whole request within the request
// deadline is closed, however it trickles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "robot/answerer.h"
#include "robot/http_answer.h"
#include "robot/listen_socket.h"
#include "robot/request_limits.h"
#include "robot/request_site.h"
#include "robot/topics.h"

namespace quibo::robot {

class AnswerStream;

struct ServiceLimits {
  unsigned eventThreads = 2;  // threads that watch connections and parse requests
  // 0: answers are made on the event threads (the rules answer in
  // microseconds); N: on N threads of their own, for answers that may wait.
  unsigned answerThreads = 0;
  unsigned connections = 4096;  // open at once; past this, new ones are closed at once
  int backlog = 1024;           // connections the kernel holds before they are accepted
  int requestSeconds = 10;      // to send a whole request, head and body, once it may begin
  int idleSeconds = 10;         // without a byte either way, in any state
  int stopMilliseconds = 1000;  // requests being answered get this long to finish at Stop
};

// Owns the HTTP server. Bind, then Serve on one thread; Stop from any other.
class ChatService {
 public:
  // Answers by the rules alone, with conversations kept as usual.
  ChatService(std::vector<Topic> topics, ServiceLimits limits = {});
  ChatService(std::shared_ptr<Answerer> answerer, ServiceLimits limits = {});
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  struct BindResult {
    int port = -1;  // the port now accepting connections; 0 for a unix socket; -1 on failure
    int error = 0;  // errno of the failure when known
    bool loopbackOnly = true;  // false when other machines can reach the port
  };
  // Before Bind: besides its own names, the robot on TCP answers requests
  // naming these hosts (`hosts`), and requests from web pages of these
  // origins; see request_site.h.
  void AllowSites(std::vector<std::string> hosts, std::vector<std::string> origins);
  // Once this succeeds, connections are accepted (and held) until Serve runs.
  // A unix socket's file is removed when the service is destroyed.
  [[nodiscard]] BindResult Bind(const ListenAddress& address);
  // Before Serve: POST requests to `path` are answered by `answer`, given
  // the body, on the thread that watches their connection (it must be quick).
  void AnswerAlso(std::string_view path, std::function<HttpAnswer(std::string_view body)> answer);
  // Answers requests until Stop; false when it could not serve at all.
  bool Serve();
  // Stops accepting; requests being answered get a moment to finish, every
  // other connection is closed, and Serve returns.
  void Stop();

  class Server;  // the event threads and what they keep per connection

 private:
  // The answer to one whole request; runs on an event or answer thread. An
  // engine's answer also goes to `stream`, when given, as it is written.
  [[nodiscard]] HttpAnswer Answer(std::string_view body, std::string_view cookie,
                                  AnswerStream* stream = nullptr) const;
  // The answers to the requests one wake-up of an event thread brought.
  [[nodiscard]] std::vector<HttpAnswer> AnswerAll(
      const std::vector<Answerer::Request>& requests) const;

  std::shared_ptr<Answerer> answerer_;
  std::string otherPath_;
  std::function<HttpAnswer(std::string_view body)> answerOther_;
  ServiceLimits limits_;
  int listenSocket_ = -1;
  SocketFile socketFile_;
  std::vector<std::string> allowedHosts_;
  std::vector<std::string> allowedOrigins_;
  SiteRules site_;  // set by Bind
  Mutex stopMutex_;
  std::condition_variable stopRequested_;
  bool stopping_ QUIBO_GUARDED_BY(stopMutex_) = false;
  std::unique_ptr<Server> server_;
};

}  // namespace quibo::robot
