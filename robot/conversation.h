// Conversations kept per client session: the session id travels in a cookie
// the robot sets, and each conversation holds what the rules remember plus
// the recent exchanges an engine is shown. Everything is bounded: idle
// conversations expire, the oldest go first past a count, and the history
// keeps only the newest turns that fit in a number of turns and of bytes.
#pragma once

#include <chrono>
#include <cstddef>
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

// The robot's conversations, shared by its workers.
class ConversationStore {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the clock the idle time is read from; tests pass one they move.
  explicit ConversationStore(ConversationLimits limits = {},
                             std::function<Clock::time_point()> now = Clock::now);

  struct Session {
    std::string id;
    Conversation conversation;  // a copy; hand it back with Keep
  };
  // The conversation of the session in `cookieHeader`, or a new empty one
  // under a new id when there is no such session (none given, unknown,
  // expired). Ids are never taken from the client.
  [[nodiscard]] Session Open(std::string_view cookieHeader);

  // Stores `session`'s conversation as the newest, dropping expired ones and
  // then the least recently used past the count.
  void Keep(Session session);

  [[nodiscard]] size_t Size() const;
  [[nodiscard]] const ConversationLimits& Limits() const { return limits_; }

 private:
  struct Entry {
    Conversation conversation;
    Clock::time_point used;
    std::list<const std::string*>::iterator age;  // place in byAge_
  };
  void DropExpired(Clock::time_point now) QUIBO_REQUIRES(mutex_);

  ConversationLimits limits_;
  std::function<Clock::time_point()> now_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ QUIBO_GUARDED_BY(mutex_);
  // The entries' ids (their keys, which stay put), least recently used first.
  std::list<const std::string*> byAge_ QUIBO_GUARDED_BY(mutex_);
};

}  // namespace quibo::robot
