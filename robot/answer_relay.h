// One engine answer on its way to its client: the answer thread that makes
// it hands its parts over, and the connection's event thread sends each as
// soon as it comes, as a chunk of an HTTP/1.1 chunked body. The connection
// waits suspended whenever there is nothing to send, so it costs no event
// thread meanwhile; since a suspended connection is not watched, the relay
// itself looks whether the client has gone. An HTTP/1.0 client, and any
// answer that never started in parts (the rules', a failure before the first
// words, an engine's answer in one piece), gets the answer whole.
#pragma once

#include <microhttpd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "robot/answer_stream.h"

namespace quibo::robot {

class AnswerRelay : public AnswerStream, public std::enable_shared_from_this<AnswerRelay> {
 public:
  // For the request on `connection`, whose socket is `socket`; `inParts`
  // when the client takes a chunked body (HTTP/1.1).
  AnswerRelay(MHD_Connection* connection, int socket, bool inParts);

  // Event thread, in the access handler: the connection waits, suspended,
  // until there is something to send.
  void Await();

  // The answer thread's side (AnswerStream).
  void Start(const HttpAnswer::Headers& headers) override;
  void Write(std::string_view bytes) override;
  [[nodiscard]] bool Wanted() override;

  // Any thread, once: the whole answer is made (or refused at a stop). An
  // answer going in parts ends with whatever of `answer` has not gone yet.
  void Finish(HttpAnswer answer);

  // Event thread, when the access handler runs again after Await: the
  // answer to send whole, when it goes whole and is made.
  [[nodiscard]] std::optional<HttpAnswer> TakeWhole();
  // Event thread, likewise: the response that sends the parts as they come,
  // with the headers they started with, once they have started; nullptr
  // otherwise, and after it was given once.
  [[nodiscard]] MHD_Response* PartsResponse(HttpAnswer::Headers& headers);

  // Event thread: the request is over or its connection is closing; the
  // relay touches neither again.
  void Closed();

 private:
  static ssize_t ReadParts(void* self, uint64_t position, char* buffer, size_t room);
  static void Release(void* self);
  void ResumeIfWaiting() QUIBO_REQUIRES(mutex_);

  const bool inParts_;
  Mutex mutex_;
  MHD_Connection* connection_ QUIBO_GUARDED_BY(mutex_);  // null once closed
  int socket_ QUIBO_GUARDED_BY(mutex_);                  // -1 once closed
  bool suspended_ QUIBO_GUARDED_BY(mutex_) = false;
  bool started_ QUIBO_GUARDED_BY(mutex_) = false;
  bool responded_ QUIBO_GUARDED_BY(mutex_) = false;  // the parts' response was given
  bool finished_ QUIBO_GUARDED_BY(mutex_) = false;
  HttpAnswer::Headers headers_ QUIBO_GUARDED_BY(mutex_);
  std::string written_ QUIBO_GUARDED_BY(mutex_);   // every part so far
  std::size_t sent_ QUIBO_GUARDED_BY(mutex_) = 0;  // of which the event thread has taken
  std::optional<HttpAnswer> whole_ QUIBO_GUARDED_BY(mutex_);
};

}  // namespace quibo::robot
