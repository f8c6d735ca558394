// Conversations in Redis, shared by every robot that names the same server,
// so that any of them answers any message of a conversation. One key per
// conversation, "quibo:conversation:<session id>", holds it as
// stored_conversation.h writes it, with a version that every write raises;
// the key's TTL is the idle time, set again by each message. How many
// conversations fit is the server's own business (maxmemory).
//
// A message opens its conversation with one GET and keeps it with one
// EVALSHA of a small script that sets the key only while it still holds the
// version the message read. When another robot kept the same conversation
// in between, the script answers with what the key holds now, and the
// message's changes are laid over it (WithChanges) and written again, until
// one write holds. Messages taken together (OpenAll, KeepAll) send their
// GETs as one pipeline and their scripts as another; those of one
// conversation among them are laid over each other first and written once.
// Each thread that answers keeps one connection, reused; the script is
// loaded once a connection.
//
// While Redis cannot be used (refused, no answer within the time limit, an
// error reply, a password wanted or refused) the robot answers without
// memory: one line is logged when it goes away and one when it is back,
// and it is tried again after a pause that doubles, up to a couple of
// seconds, one message at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "robot/conversation.h"
#include "robot/store_address.h"
#include "robot/stored_conversation.h"

struct redisReply;

namespace quibo::robot {

inline constexpr std::string_view kConversationKeyPrefix = "quibo:conversation:";

// The key of a session's conversation: "quibo:conversation:<id>".
[[nodiscard]] std::string ConversationKey(std::string_view id);

// The text of a Redis error reply fit for the log: its words before the
// first quote, where Redis repeats a command's arguments (which may be a
// user's words), cut short and with control bytes escaped.
// LoggableRedisError("ERR unknown command 'SET', with args ...") == "ERR unknown command"
[[nodiscard]] std::string LoggableRedisError(std::string_view error);

struct RedisStoreOptions {
  StoreAddress address;
  std::string password;  // sent with AUTH when not empty; never logged
  // idle is the keys' TTL; turns and bytes bound each history as in memory.
  ConversationLimits limits;
  std::chrono::milliseconds timeLimit{200};   // to connect, and for each reply
  std::chrono::milliseconds firstPause{100};  // before trying an absent Redis again
  std::chrono::milliseconds longestPause{2000};
  // Takes one line (no newline) when Redis goes away or comes back; stderr
  // when not set.
  std::function<void(std::string_view)> log;
};

class RedisConversationStore final : public ConversationStore {
 public:
  explicit RedisConversationStore(RedisStoreOptions options);
  ~RedisConversationStore() override;  // closes every thread's connection
  RedisConversationStore(const RedisConversationStore&) = delete;
  RedisConversationStore& operator=(const RedisConversationStore&) = delete;

  [[nodiscard]] Session Open(std::string_view cookieHeader) override;
  void Keep(Session session) override;
  [[nodiscard]] std::vector<Session> OpenAll(
      const std::vector<std::string_view>& cookieHeaders) override;
  void KeepAll(std::vector<Session> sessions) override;
  [[nodiscard]] bool GathersMessages() const override { return true; }
  [[nodiscard]] const ConversationLimits& Limits() const override { return options_.limits; }

  // Connects on the calling thread and asks for a PING: whether Redis can be
  // used now (when not, that is logged as on a message).
  bool Check();

 private:
  struct Link;
  struct Exchange;
  struct Write;
  using Command = std::vector<std::string_view>;  // a command's words
  class Health;

  [[nodiscard]] Link& ThisThreadsLink();
  [[nodiscard]] Link* UsableLink();
  [[nodiscard]] bool Connect(Link& link);
  [[nodiscard]] Exchange Run(Link& link, const std::vector<Command>& commands, bool mayRepeat);
  void Fail(Link& link, const std::string& cause);
  void Succeed(Link& link);
  [[nodiscard]] std::vector<Write> WritesOf(std::vector<Session> sessions) const;
  [[nodiscard]] bool LayOver(Write& write, const redisReply& reply) const;
  [[nodiscard]] Exchange RunKeeps(Link& link, const std::vector<Command>& commands);

  RedisStoreOptions options_;
  std::string addressText_;
  std::uint64_t serial_;  // tells this store's connections apart in each thread's table
  std::unique_ptr<Health> health_;
  Mutex linksMutex_;
  std::vector<std::unique_ptr<Link>> links_ QUIBO_GUARDED_BY(linksMutex_);
};

}  // namespace quibo::robot
