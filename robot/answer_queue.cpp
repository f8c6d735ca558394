#include "robot/answer_queue.h"

namespace quibo::robot {

// A request handed to an answer thread. Whoever settles it first (the answer
// thread with its answer, or SettleAll with a refusal) delivers; the other
// leaves it alone.
struct AnswerQueue::Ticket {
  Mutex mutex;
  bool settled QUIBO_GUARDED_BY(mutex) = false;
  std::string body;
  std::string cookie;
  Deliver deliver;
  std::shared_ptr<AnswerStream> stream;

  void Settle(HttpAnswer answer) {
    MutexLock lock(mutex);
    if (settled) return;
    settled = true;
    deliver(std::move(answer));
  }
};

AnswerQueue::AnswerQueue(unsigned threads, MakeAnswer makeAnswer, IdleWork idle)
    : makeAnswer_(std::move(makeAnswer)), idle_(std::move(idle)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { AnswerTickets(); });
}

AnswerQueue::~AnswerQueue() {
  Stop();
}

void AnswerQueue::Add(std::string body, std::string cookie, Deliver deliver,
                      std::shared_ptr<AnswerStream> stream) {
  auto ticket = std::make_shared<Ticket>();
  ticket->body = std::move(body);
  ticket->cookie = std::move(cookie);
  ticket->deliver = std::move(deliver);
  ticket->stream = std::move(stream);
  {
    MutexLock lock(mutex_);
    queue_.push_back(ticket);
    open_.insert(std::move(ticket));
  }
  ticketWaiting_.notify_one();
}

void AnswerQueue::AnswerTickets() {
  std::optional<std::chrono::milliseconds> idleIn;  // when the idle work is due
  for (;;) {
    std::shared_ptr<Ticket> ticket;
    {
      MutexLock lock(mutex_);
      while (queue_.empty() && answering_) {
        if (!idleIn) {
          ticketWaiting_.wait(lock.native());
        } else if (ticketWaiting_.wait_for(lock.native(), *idleIn) == std::cv_status::timeout) {
          lock.Unlock();
          idleIn = idle_();
          lock.Lock();
        }
      }
      if (queue_.empty()) return;
      ticket = std::move(queue_.front());
      queue_.pop_front();
    }
    ticket->Settle(makeAnswer_(ticket->body, ticket->cookie, ticket->stream.get()));
    if (idle_) idleIn = idle_();
    MutexLock lock(mutex_);
    open_.erase(ticket);
  }
}

void AnswerQueue::SettleAll(const HttpAnswer& answer) {
  MutexLock lock(mutex_);
  for (const auto& ticket : open_) ticket->Settle(answer);
  queue_.clear();
  open_.clear();
}

void AnswerQueue::Stop() {
  {
    MutexLock lock(mutex_);
    answering_ = false;
  }
  ticketWaiting_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace quibo::robot
