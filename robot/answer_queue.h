// Requests whose answers may take long (a language-model engine's), answered
// on threads of their own, so that the threads watching connections never
// wait for one. Each request is settled exactly once: by its answer, or by
// the refusal SettleAll gives every request still open when the robot stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "robot/answer_stream.h"
#include "robot/http_answer.h"

namespace quibo::robot {

class AnswerQueue {
 public:
  // Makes the answer; an answer made in parts also goes to `stream`, when given.
  using MakeAnswer = std::function<HttpAnswer(std::string_view body, std::string_view cookie,
                                              AnswerStream* stream)>;
  // Takes the request's answer, on whichever thread settles it.
  using Deliver = std::function<void(HttpAnswer)>;

  // Work a thread does once it has waited without a request (releasing an
  // idle connection): returns how long to wait before doing it again, or
  // nothing when it has nothing left to do until the thread's next answer.
  using IdleWork = std::function<std::optional<std::chrono::milliseconds>()>;

  // Starts `threads` threads that answer queued requests with `makeAnswer`;
  // after each answer a thread does `idle` (when given) as it asks.
  AnswerQueue(unsigned threads, MakeAnswer makeAnswer, IdleWork idle = {});
  ~AnswerQueue();  // Stop()
  AnswerQueue(const AnswerQueue&) = delete;
  AnswerQueue& operator=(const AnswerQueue&) = delete;

  // Queues one request; `deliver` is called once, under the request's own
  // lock, with its answer or with SettleAll's. `stream` (none: the answer
  // comes whole) takes the answer's parts while it is made.
  void Add(std::string body, std::string cookie, Deliver deliver,
           std::shared_ptr<AnswerStream> stream = nullptr);

  // Delivers `answer` to every request not yet settled and drops the queue.
  void SettleAll(const HttpAnswer& answer);

  // Ends the threads, each after the answer it is making.
  void Stop();

 private:
  struct Ticket;
  void AnswerTickets();

  MakeAnswer makeAnswer_;
  IdleWork idle_;
  Mutex mutex_;
  std::condition_variable ticketWaiting_;
  std::deque<std::shared_ptr<Ticket>> queue_ QUIBO_GUARDED_BY(mutex_);
  std::unordered_set<std::shared_ptr<Ticket>> open_ QUIBO_GUARDED_BY(mutex_);
  bool answering_ QUIBO_GUARDED_BY(mutex_) = true;
  std::vector<std::thread> threads_;
};

}  // namespace quibo::robot
