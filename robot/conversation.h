// Conversations kept per client session: the session id travels in a cookie
// the robot sets, and each conversation holds what the rules remember plus
// the recent exchanges an engine is shown. Everything is bounded: idle
// conversations expire, the oldest go first past a count, and the history
// keeps only the newest turns that fit in a number of turns and of bytes.
// The store is the robot's memory by default, or Redis (redis_store.h) for
// several robots sharing their conversations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "robot/rules.h"

namespace quibo::robot {

inline constexpr std::string_view kSessionCookieName = "quibo_session";

// 128 random bits from the kernel's generator, as 32 lowercase hex digits.
[[nodiscard]] std::string NewSessionId();

// The session id in a request's Cookie header ("a=1; quibo_session=<id>"),
// when it is one the robot could have made (32 lowercase hex digits).
[[nodiscard]] std::optional<std::string> SessionIdFromCookies(std::string_view cookieHeader);

// The Set-Cookie value carrying `id`:
// "quibo_session=<id>; Path=/; HttpOnly; SameSite=Strict".
[[nodiscard]] std::string SessionCookie(std::string_view id);

struct Turn {
  bool fromUser = true;
  std::string text;  // UTF-8
};

struct Conversation {
  Memory memory;
  std::string lastReply;      // the robot's, so as not to say it twice running
  std::vector<Turn> history;  // oldest first; kept only for an engine
  size_t historyBytes = 0;    // sum of the texts' sizes
  // Turns ever handed to Remember, kept or not: how many a message added is
  // the difference across its answer. Counted afresh whenever one is read.
  std::uint64_t turnsSaid = 0;
};

struct ConversationLimits {
  std::chrono::seconds idle = std::chrono::minutes(30);  // forgotten after this long unused
  size_t conversations = 10000;                          // the least recently used go first
  size_t turns = 20;                                     // a message or a reply is one turn
  size_t historyBytes = 16 * 1024;
};

// Appends `turn`, then drops the oldest turns until both bounds hold (a turn
// larger than the byte bound on its own is not kept at all).
void Remember(Conversation& conversation, Turn turn, const ConversationLimits& limits);

// One message's hold on its conversation, from Open to Keep.
struct Session {
  std::string id;
  Conversation conversation;  // a copy to answer from and change; hand it back with Keep
  // The conversation as it was opened: what the message changed is told
  // from it when another message of the same conversation was kept meanwhile.
  struct Opened {
    Memory memory;
    std::uint64_t turnsSaid = 0;
    std::uint64_t version = 0;  // the store's own mark of what it held; 0: nothing
  } opened;
  // False when the store could not say whether it knows the id (it was out
  // of reach): the client's id is answered under, but nothing is kept for it.
  bool keepable = true;
};

// A new empty conversation under a new id.
[[nodiscard]] Session NewSession();

// `current` (what the store holds now) with what `session`'s message changed
// laid over it: the memory's fields the message set, its new turns (by the
// limits, after current's) and its last reply. Another message's turns and
// facts kept since the session was opened stay.
[[nodiscard]] Conversation WithChanges(Conversation current, const Session& session,
                                       const ConversationLimits& limits);

// Where conversations are kept between messages; shared by the robot's
// threads. Open a conversation for a message, answer from it, Keep it.
class ConversationStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Session = robot::Session;
  virtual ~ConversationStore() = default;

  // The conversation of the session in `cookieHeader`, or a new empty one
  // under a new id when there is no such session (none given, unknown,
  // expired). Ids are never taken from the client.
  [[nodiscard]] virtual Session Open(std::string_view cookieHeader) = 0;

  // Stores `session`'s conversation, refreshing its idle time; what another
  // message of the same conversation kept since it was opened is not lost.
  virtual void Keep(Session session) = 0;

  [[nodiscard]] virtual const ConversationLimits& Limits() const = 0;

  // Open for several messages at once, one session per cookie header, in
  // their order; what Open would give each. A store across a network asks
  // for them all in one exchange.
  [[nodiscard]] virtual std::vector<Session> OpenAll(
      const std::vector<std::string_view>& cookieHeaders);

  // Keep for several messages at once. Messages of one conversation among
  // them are merged as when they are kept one after the other.
  virtual void KeepAll(std::vector<Session> sessions);

  // Whether OpenAll and KeepAll cost less than a message at a time (a store
  // across a network): the robot then gathers the messages that arrive
  // together and answers them at once.
  [[nodiscard]] virtual bool GathersMessages() const { return false; }
};

// The conversations in the robot's own memory: expired ones are dropped and
// then the least recently used past the count.
class MemoryConversationStore final : public ConversationStore {
 public:
  // `now` is the clock the idle time is read from; tests pass one they move.
  explicit MemoryConversationStore(ConversationLimits limits = {},
                                   std::function<Clock::time_point()> now = Clock::now);

  [[nodiscard]] Session Open(std::string_view cookieHeader) override;
  void Keep(Session session) override;
  [[nodiscard]] const ConversationLimits& Limits() const override { return limits_; }

  [[nodiscard]] size_t Size() const;

 private:
  struct Entry {
    Conversation conversation;
    Clock::time_point used;
    std::uint64_t version = 0;                    // the keeps_ count when last kept
    std::list<const std::string*>::iterator age;  // place in byAge_
  };
  void DropExpired(Clock::time_point now) QUIBO_REQUIRES(mutex_);

  ConversationLimits limits_;
  std::function<Clock::time_point()> now_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ QUIBO_GUARDED_BY(mutex_);
  // The entries' ids (their keys, which stay put), least recently used first.
  std::list<const std::string*> byAge_ QUIBO_GUARDED_BY(mutex_);
  std::uint64_t keeps_ QUIBO_GUARDED_BY(mutex_) = 0;  // never repeats, so a version is never reused
};

}  // namespace quibo::robot
