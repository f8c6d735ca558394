#include "robot/answer_relay.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

namespace quibo::robot {

AnswerRelay::AnswerRelay(MHD_Connection* connection, int socket, bool inParts)
    : inParts_(inParts), connection_(connection), socket_(socket) {}

void AnswerRelay::Await() {
  MutexLock lock(mutex_);
  suspended_ = true;
  MHD_suspend_connection(connection_);
}

// A suspended connection is resumed exactly once, and only while its
// relay knows it open: resuming one that is not suspended is undefined.
void AnswerRelay::ResumeIfWaiting() {
  if (!suspended_ || connection_ == nullptr) return;
  suspended_ = false;
  MHD_resume_connection(connection_);
}

void AnswerRelay::Start(const HttpAnswer::Headers& headers) {
  MutexLock lock(mutex_);
  if (finished_ || started_) return;
  started_ = true;
  headers_ = headers;
  if (inParts_) ResumeIfWaiting();
}

void AnswerRelay::Write(std::string_view bytes) {
  MutexLock lock(mutex_);
  if (finished_ || !started_ || !inParts_) return;
  written_ += bytes;
  ResumeIfWaiting();
}

bool AnswerRelay::Wanted() {
  MutexLock lock(mutex_);
  if (socket_ < 0) return false;
  // The client's end of the stream, or an error, means it has gone: it
  // sends nothing more once its request is whole. Held under the lock, the
  // socket cannot be closed (and its number reused) meanwhile.
  pollfd watched{.fd = socket_, .events = POLLRDHUP, .revents = 0};
  return poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

void AnswerRelay::Finish(HttpAnswer answer) {
  MutexLock lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (inParts_ && started_) {
    // Parts already sent are the whole answer's first bytes; the rest goes
    // after them. (An answer that does not go on from them, as the refusal
    // at a stop, ends the body where it stands.)
    if (answer.body.starts_with(written_)) written_ = std::move(answer.body);
  } else {
    whole_ = std::move(answer);
  }
  ResumeIfWaiting();
}

std::optional<HttpAnswer> AnswerRelay::TakeWhole() {
  MutexLock lock(mutex_);
  return std::exchange(whole_, std::nullopt);
}

MHD_Response* AnswerRelay::PartsResponse(HttpAnswer::Headers& headers) {
  MutexLock lock(mutex_);
  if (!inParts_ || !started_ || responded_ || whole_) return nullptr;
  auto* self = new std::shared_ptr<AnswerRelay>(shared_from_this());
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadParts, self, &Release);
  if (response == nullptr) {
    delete self;
    return nullptr;
  }
  responded_ = true;
  headers = headers_;
  return response;
}

ssize_t AnswerRelay::ReadParts(void* self, uint64_t, char* buffer, size_t room) {
  AnswerRelay& relay = **static_cast<std::shared_ptr<AnswerRelay>*>(self);
  MutexLock lock(relay.mutex_);
  const std::size_t waiting = relay.written_.size() - relay.sent_;
  if (waiting > 0) {
    // Every byte of the answer is written as "%XX": a chunk never ends
    // inside one (rooms are far larger than an escape).
    std::size_t size = std::min(room, waiting);
    if (size < waiting && size >= 3) size -= size % 3;
    std::memcpy(buffer, relay.written_.data() + relay.sent_, size);
    relay.sent_ += size;
    return static_cast<ssize_t>(size);
  }
  if (relay.finished_ || relay.connection_ == nullptr) return MHD_CONTENT_READER_END_OF_STREAM;
  relay.suspended_ = true;
  MHD_suspend_connection(relay.connection_);
  return 0;
}

void AnswerRelay::Release(void* self) {
  delete static_cast<std::shared_ptr<AnswerRelay>*>(self);
}

void AnswerRelay::Closed() {
  MutexLock lock(mutex_);
  connection_ = nullptr;
  socket_ = -1;
}

}  // namespace quibo::robot
