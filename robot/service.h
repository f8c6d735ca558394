// The robot's HTTP face: POST /ajax.php with the form body "para=" followed by
// the message's UTF-8 bytes, every byte percent-encoded; the answer is the
// reply's UTF-8 bytes encoded the same way, as text/plain; charset=utf-8.
//
// Connections are watched by a few event threads and cost no thread while
// they are idle or slow: a request gets CPU only once it has arrived whole,
// and a connection that has not sent a whole request within the request
// deadline is closed, however it trickles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "robot/rules.h"
#include "robot/topics.h"

namespace quibo::robot {

class Answerer;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7780";
inline constexpr size_t kLargestBody = 64 * 1024;
// A request line and headers past either bound are refused with 431.
inline constexpr size_t kLargestHead = 16 * 1024;
inline constexpr size_t kMostHeaderLines = 100;

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "HOST:PORT" with a port of 0..65535 in decimal digits; nothing when
// malformed. ParseListenAddress("127.0.0.1:0") == ListenAddress{"127.0.0.1", 0};
// "127.0.0.1:-1" and "127.0.0.1:+80" are malformed.
[[nodiscard]] std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The raw (still encoded) value of the first field `name` of a form body;
// "name" without "=" has the empty value; nothing when the field is absent.
// FormField("a=1&para=%41", "para") == "%41".
[[nodiscard]] std::optional<std::string_view> FormField(std::string_view body,
                                                        std::string_view name);

struct HttpAnswer {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpAnswer(int status = 200, std::string body = {}, Headers headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}

  int status;
  std::string body;
  Headers headers;  // beside Content-Type, e.g. {"Set-Cookie", "..."}
};

// The answer to one chat request's body: 200 with the encoded reply, or 400
// with a one-line reason when the field "para" is missing. "+" in the value
// is a plus, not a space; malformed escapes decode leniently.
[[nodiscard]] HttpAnswer AnswerChatRequest(std::string_view body, const Moment& now,
                                           std::uint64_t variety, const std::vector<Topic>& topics);

// The local clock, for the time and date answers.
[[nodiscard]] Moment LocalMoment();

// `text` safe to put in a one-line log on a terminal: control bytes (and the
// backslash that introduces the escapes) become "\xHH"; other bytes are kept.
// EscapeForLog("/a\nb") == "/a\\x0ab".
[[nodiscard]] std::string EscapeForLog(std::string_view text);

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

// The open-file limit raised as far as the system allows; the new limit.
int RaiseOpenFileLimit();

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
    int port = -1;             // the port now accepting connections; -1 on failure
    int error = 0;             // errno of the failure when known
    bool loopbackOnly = true;  // false when other machines can reach the port
  };
  // Once this succeeds, connections are accepted (and held) until Serve runs.
  [[nodiscard]] BindResult Bind(const ListenAddress& address);
  // Answers requests until Stop; false when it could not serve at all.
  bool Serve();
  // Stops accepting; requests being answered get a moment to finish, every
  // other connection is closed, and Serve returns.
  void Stop();

  class Server;  // the event threads and what they keep per connection

 private:
  // The answer to one whole request; runs on an event or answer thread.
  [[nodiscard]] HttpAnswer Answer(std::string_view body, std::string_view cookie) const;

  std::shared_ptr<Answerer> answerer_;
  ServiceLimits limits_;
  int listenSocket_ = -1;
  Mutex stopMutex_;
  std::condition_variable stopRequested_;
  bool stopping_ QUIBO_GUARDED_BY(stopMutex_) = false;
  std::unique_ptr<Server> server_;
};

}  // namespace quibo::robot
