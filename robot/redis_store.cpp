#include "robot/redis_store.h"

#include <hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/whole_write.h"
#include "text/control_escapes.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The format of the stored JSON; a value of another format is no conversation of ours.
constexpr int kFormat = 1;
// Far past what a conversation within its limits takes (about 35 KiB at most).
constexpr size_t kLargestValue = 256 * 1024;
// Attempts to lay a message over others of its conversation before it is
// let go; each fails only when yet another message was kept in between.
constexpr int kMergeTries = 16;

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPointer = std::unique_ptr<redisReply, ReplyDeleter>;

std::atomic<std::uint64_t> nextSerial{1};

void LogToStderr(std::string_view line) {
  WriteWhole(STDERR_FILENO, "quibo-robot: " + std::string(line) + "\n");
}

timeval TimevalOf(std::chrono::milliseconds time) {
  return {static_cast<time_t>(time.count() / 1000),
          static_cast<suseconds_t>(time.count() % 1000 * 1000)};
}

std::string_view TextOf(const redisReply& reply) {
  return {reply.str, reply.len};
}

bool IsError(const redisReply& reply) {
  return reply.type == REDIS_REPLY_ERROR;
}

bool IsWrongType(const redisReply& reply) {
  return IsError(reply) && TextOf(reply).starts_with("WRONGTYPE");
}

// The cause of a failed connection or exchange, in words for the log.
std::string IoCause(const redisContext& context, std::chrono::milliseconds timeLimit) {
  if (context.err == REDIS_ERR_EOF) return "it closed the connection";
  const std::string_view said = context.errstr;
  if (said == std::strerror(EAGAIN) || said == std::strerror(ETIMEDOUT)) {
    return "no answer within " + std::to_string(timeLimit.count()) + " ms";
  }
  return EscapeForLog(said);
}

// Whether the connection was found closed: one unused for a while may have
// been closed by the server (its idle timeout, a restart), which says
// nothing yet of a new one.
// A session whose id cannot be checked while Redis is away. It is answered
// under, so that the conversation is found again once Redis is back, but
// nothing is kept for it, so that no id a client made up becomes one.
Session Unchecked(std::string id) {
  Session session;
  session.id = std::move(id);
  session.keepable = false;
  return session;
}

bool FoundClosed(const redisContext& context) {
  const std::string_view said = context.errstr;
  return context.err == REDIS_ERR_EOF ||
         (context.err == REDIS_ERR_IO &&
          (said == std::strerror(ECONNRESET) || said == std::strerror(EPIPE)));
}

// An error reply as the log shows it, with a word on what to do where there is one.
std::string ErrorCause(const redisReply& reply) {
  const std::string_view error = TextOf(reply);
  std::string cause = "it answered " + LoggableRedisError(error);
  if (error.starts_with("NOAUTH")) cause += "; set QUIBO_STORE_PASSWORD";
  if (error.starts_with("WRONGPASS")) cause += "; QUIBO_STORE_PASSWORD is not its password";
  return cause;
}

const Json* Field(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The string field `name` into `out`; false when it is there but no string.
bool ReadString(const Json& object, const char* name, std::string& out) {
  const Json* field = Field(object, name);
  if (field == nullptr) return true;
  if (!field->is_string()) return false;
  out = field->get<std::string>();
  return true;
}

bool ReadTurns(const Json& object, Conversation& conversation, const ConversationLimits& limits) {
  const Json* turns = Field(object, "turns");
  if (turns == nullptr) return true;
  if (!turns->is_array()) return false;
  for (const Json& turn : *turns) {
    if (!turn.is_array() || turn.size() != 2 || !turn[0].is_string() || !turn[1].is_string()) {
      return false;
    }
    const std::string& who = turn[0].get_ref<const std::string&>();
    if (who != "user" && who != "robot") return false;
    // Remembered afresh, so that this robot's limits hold whatever was stored.
    Remember(conversation, {who == "user", turn[1].get<std::string>()}, limits);
  }
  return true;
}

}  // namespace

std::string ConversationKey(std::string_view id) {
  return std::string(kConversationKeyPrefix) + std::string(id);
}

std::string ConversationJson(const Conversation& conversation) {
  const Memory& memory = conversation.memory;
  Json json = {{"format", kFormat}};
  if (!memory.name.empty()) json["name"] = memory.name;
  if (memory.language) json["language"] = *memory.language == Language::kChinese ? "zh" : "en";
  if (!memory.topic.empty()) json["topic"] = memory.topic;
  if (!conversation.lastReply.empty()) json["lastReply"] = conversation.lastReply;
  if (!conversation.history.empty()) {
    Json turns = Json::array();
    for (const Turn& turn : conversation.history) {
      turns.push_back(Json::array({turn.fromUser ? "user" : "robot", turn.text}));
    }
    json["turns"] = std::move(turns);
  }
  // A stray byte cannot come from the rules or an engine's JSON; were one
  // there, it would be replaced rather than lose the conversation.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Conversation> ConversationFromJson(std::string_view text,
                                                 const ConversationLimits& limits) {
  if (text.size() > kLargestValue) return std::nullopt;
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const Json* format = Field(json, "format");
  if (format == nullptr || !format->is_number_integer() || *format != kFormat) return std::nullopt;
  Conversation conversation;
  Memory& memory = conversation.memory;
  std::string language;
  if (!ReadString(json, "name", memory.name) || !ReadString(json, "topic", memory.topic) ||
      !ReadString(json, "lastReply", conversation.lastReply) ||
      !ReadString(json, "language", language) || !ReadTurns(json, conversation, limits)) {
    return std::nullopt;
  }
  if (language == "zh") {
    memory.language = Language::kChinese;
  } else if (language == "en") {
    memory.language = Language::kEnglish;
  } else if (!language.empty()) {
    return std::nullopt;
  }
  return conversation;
}

std::string LoggableRedisError(std::string_view error) {
  constexpr size_t kLongest = 160;
  std::string_view words = error.substr(0, error.find_first_of("'\""));
  while (!words.empty() && std::strchr(" ,.:;", words.back()) != nullptr) words.remove_suffix(1);
  if (words.size() > kLongest) words = words.substr(0, kLongest);
  return EscapeForLog(words);
}

// One thread's connection to Redis, touched only by that thread.
struct RedisConversationStore::Link {
  std::unique_ptr<redisContext, ContextDeleter> context;
  std::uint64_t generation = 0;  // Health's when connected; an older one is made anew
  bool used = false;             // has answered since it was made
  bool watching = false;         // a WATCH is in force on the connection
  std::string watchedKey;        // the conversation an Open watched for its Keep
  bool probing = false;          // this thread's message is the one trying an absent Redis
};

// Replies to a batch of commands, or the cause when the connection failed.
struct RedisConversationStore::Exchange {
  std::vector<ReplyPointer> replies;  // one per command
  std::string cause;                  // empty when every reply came
  bool closed = false;                // the connection was found closed
  [[nodiscard]] bool Came() const { return cause.empty(); }
  // The first error reply, or nullptr.
  [[nodiscard]] const redisReply* FirstError() const {
    for (const auto& reply : replies) {
      if (IsError(*reply)) return reply.get();
    }
    return nullptr;
  }
};

// Whether Redis is away, shared by every thread: one line when it goes and
// one when it comes back, and one message at a time trying it meanwhile,
// the pauses doubling.
class RedisConversationStore::Health {
 public:
  Health(const RedisStoreOptions& options, std::string address)
      : options_(options), address_(std::move(address)), pause_(options.firstPause) {}

  [[nodiscard]] bool Away() const { return away_.load(std::memory_order_acquire); }
  // Bumped when Redis goes away: every connection made before is made anew.
  [[nodiscard]] std::uint64_t Generation() const {
    return generation_.load(std::memory_order_acquire);
  }

  // Whether the caller may try an absent Redis now; the next try is then
  // due after the (doubled) pause.
  [[nodiscard]] bool ClaimTry() {
    MutexLock lock(mutex_);
    const auto now = Clock::now();
    if (now < retryAt_) return false;
    retryAt_ = now + pause_;
    pause_ = std::min(pause_ * 2, options_.longestPause);
    return true;
  }

  void Failed(const std::string& cause) {
    MutexLock lock(mutex_);
    if (away_.load(std::memory_order_relaxed)) return;
    generation_.fetch_add(1, std::memory_order_acq_rel);
    pause_ = options_.firstPause;
    retryAt_ = Clock::now() + pause_;
    away_.store(true, std::memory_order_release);
    Log("store: Redis at " + address_ + " is out of reach (" + cause +
        "); answering without memory until it is back");
  }

  void Succeeded() {
    if (!Away()) return;
    MutexLock lock(mutex_);
    if (!away_.load(std::memory_order_relaxed)) return;
    away_.store(false, std::memory_order_release);
    pause_ = options_.firstPause;
    Log("store: Redis at " + address_ + " is back; conversations are remembered again");
  }

 private:
  void Log(const std::string& line) const {
    if (options_.log) {
      options_.log(line);
    } else {
      LogToStderr(line);
    }
  }

  const RedisStoreOptions& options_;
  const std::string address_;
  std::atomic<bool> away_{false};
  std::atomic<std::uint64_t> generation_{0};
  Mutex mutex_;
  Clock::time_point retryAt_ QUIBO_GUARDED_BY(mutex_);
  std::chrono::milliseconds pause_ QUIBO_GUARDED_BY(mutex_);
};

namespace {

// Sends the commands at once and reads their replies; the connection is of
// no further use when the exchange failed.
template <typename Exchange, typename Command>
Exchange Send(redisContext& context, const std::vector<Command>& commands,
              std::chrono::milliseconds timeLimit) {
  Exchange exchange;
  for (const Command& words : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (std::string_view word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    redisAppendCommandArgv(&context, static_cast<int>(argv.size()), argv.data(), lengths.data());
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(&context, &reply) != REDIS_OK || reply == nullptr) {
      exchange.cause = IoCause(context, timeLimit);
      exchange.closed = FoundClosed(context);
      return exchange;
    }
    exchange.replies.emplace_back(static_cast<redisReply*>(reply));
  }
  return exchange;
}

}  // namespace

RedisConversationStore::RedisConversationStore(RedisStoreOptions options)
    : options_(std::move(options)),
      addressText_(StoreAddressText(options_.address)),
      serial_(nextSerial.fetch_add(1)),
      health_(std::make_unique<Health>(options_, addressText_)) {}

RedisConversationStore::~RedisConversationStore() = default;

RedisConversationStore::Link& RedisConversationStore::ThisThreadsLink() {
  // By store, for a thread may serve more than one (tests do); an entry
  // whose store is gone is never looked up again, since serials never repeat.
  thread_local std::unordered_map<std::uint64_t, Link*> links;
  Link*& link = links[serial_];
  if (link == nullptr) {
    MutexLock lock(linksMutex_);
    link = links_.emplace_back(std::make_unique<Link>()).get();
  }
  return *link;
}

// This thread's connection, made when it has none (or one from before Redis
// went away); nothing while Redis is away and it is not this message's turn
// to try it, or when it cannot be reached.
RedisConversationStore::Link* RedisConversationStore::UsableLink() {
  Link& link = ThisThreadsLink();
  if (health_->Away() && !link.probing) {
    if (!health_->ClaimTry()) return nullptr;
    link.probing = true;
    link.context.reset();
  }
  if (link.context && link.generation == health_->Generation()) return &link;
  link.context.reset();
  return Connect(link) ? &link : nullptr;
}

bool RedisConversationStore::Connect(Link& link) {
  link.generation = health_->Generation();
  link.used = link.watching = false;
  link.watchedKey.clear();
  const timeval time = TimevalOf(options_.timeLimit);
  const StoreAddress& address = options_.address;
  link.context.reset(address.host.empty()
                         ? redisConnectUnixWithTimeout(address.socketPath.c_str(), time)
                         : redisConnectWithTimeout(address.host.c_str(), address.port, time));
  if (!link.context) {
    Fail(link, "out of memory");
    return false;
  }
  if (link.context->err != 0 || redisSetTimeout(link.context.get(), time) != REDIS_OK) {
    Fail(link, IoCause(*link.context, options_.timeLimit));
    return false;
  }
  const std::string database = std::to_string(address.database);
  std::vector<Command> greeting;
  if (!options_.password.empty()) greeting.push_back({"AUTH", options_.password});
  if (address.database != 0) greeting.push_back({"SELECT", database});
  if (greeting.empty()) return true;
  const Exchange exchange = Send<Exchange>(*link.context, greeting, options_.timeLimit);
  if (!exchange.Came()) {
    Fail(link, exchange.cause);
    return false;
  }
  if (const redisReply* error = exchange.FirstError()) {
    Fail(link, ErrorCause(*error));
    return false;
  }
  return true;
}

RedisConversationStore::Exchange RedisConversationStore::Run(Link& link,
                                                             const std::vector<Command>& commands,
                                                             bool mayRepeat) {
  Exchange exchange = Send<Exchange>(*link.context, commands, options_.timeLimit);
  if (!exchange.Came() && exchange.closed && link.used && mayRepeat) {
    link.context.reset();
    if (!Connect(link)) return exchange;
    exchange = Send<Exchange>(*link.context, commands, options_.timeLimit);
  }
  if (!exchange.Came()) {
    Fail(link, exchange.cause);
    return exchange;
  }
  link.used = true;
  return exchange;
}

void RedisConversationStore::Fail(Link& link, const std::string& cause) {
  link.context.reset();
  link.watching = link.probing = false;
  link.watchedKey.clear();
  health_->Failed(cause);
}

void RedisConversationStore::Succeed(Link& link) {
  link.probing = false;
  health_->Succeeded();
}

Session RedisConversationStore::Open(std::string_view cookieHeader) {
  std::optional<std::string> id = SessionIdFromCookies(cookieHeader);
  if (!id) return NewSession();
  Link* link = UsableLink();
  if (link == nullptr) return Unchecked(std::move(*id));
  const std::string key = ConversationKey(*id);
  const Exchange exchange = Run(*link, {{"WATCH", key}, {"GET", key}}, true);
  if (!exchange.Came()) return Unchecked(std::move(*id));
  link->watching = true;
  const redisReply& value = *exchange.replies[1];
  if (const redisReply* error = exchange.FirstError(); error != nullptr && !IsWrongType(*error)) {
    Fail(*link, ErrorCause(*error));
    return Unchecked(std::move(*id));
  }
  if (value.type == REDIS_REPLY_STRING) {
    if (std::optional<Conversation> held = ConversationFromJson(TextOf(value), options_.limits)) {
      link->watchedKey = key;
      Session session;
      session.id = std::move(*id);
      session.conversation = std::move(*held);
      session.opened = {session.conversation.memory, session.conversation.turnsSaid, 1};
      return session;
    }
  }
  // Unknown, expired, or another program's data under the key (left alone):
  // a new conversation under a new id.
  return NewSession();
}

void RedisConversationStore::Keep(Session session) {
  if (!session.keepable) return;
  Link* link = UsableLink();
  if (link == nullptr) return;
  const std::string key = ConversationKey(session.id);
  const bool watched = !link->watchedKey.empty() && link->watchedKey == key;
  link->watchedKey.clear();
  bool answered = true;  // Redis did its part, whether or not the conversation was kept
  if (session.opened.version == 0) {
    // A new id: nobody else can have kept anything under it yet.
    answered = Write(*link, key, session.conversation, false) == Written::kKept;
  } else {
    const Written written =
        watched ? Write(*link, key, session.conversation, true) : Written::kRefused;
    if (written == Written::kFailed) answered = false;
    if (written == Written::kRefused) answered = KeepByMerging(*link, session, key);
  }
  if (answered) Succeed(*link);
}

// Reads the conversation again under WATCH and writes it with this message's
// changes laid over it, until no other message comes in between; false when
// Redis failed.
bool RedisConversationStore::KeepByMerging(Link& link, const Session& session,
                                           const std::string& key) {
  for (int attempt = 0; attempt < kMergeTries; ++attempt) {
    const Exchange exchange = Run(link, {{"WATCH", key}, {"GET", key}}, true);
    if (!exchange.Came()) return false;
    link.watching = true;
    const redisReply& value = *exchange.replies[1];
    if (const redisReply* error = exchange.FirstError(); error != nullptr && !IsWrongType(*error)) {
      Fail(link, ErrorCause(*error));
      return false;
    }
    std::optional<Conversation> merged;
    if (value.type == REDIS_REPLY_NIL) {
      merged = session.conversation;  // expired meanwhile: this message begins it again
    } else if (value.type == REDIS_REPLY_STRING) {
      merged = ConversationFromJson(TextOf(value), options_.limits);
      if (merged) merged = WithChanges(std::move(*merged), session, options_.limits);
    }
    if (!merged) return true;  // someone else's data now: left alone
    switch (Write(link, key, *merged, true)) {
      case Written::kKept:
        return true;
      case Written::kFailed:
        return false;
      case Written::kRefused:
        break;
    }
  }
  return true;  // a storm of messages to one conversation; Redis itself is well
}

// Sets the key to the conversation with the idle time as its TTL; as a
// transaction, refused when a WATCHed key changed.
RedisConversationStore::Written RedisConversationStore::Write(Link& link, const std::string& key,
                                                              const Conversation& conversation,
                                                              bool transaction) {
  const std::string value = ConversationJson(conversation);
  const std::string ttl = std::to_string(std::max<long long>(1, options_.limits.idle.count()));
  const Command set = {"SET", key, value, "EX", ttl};
  std::vector<Command> commands;
  if (transaction) {
    commands = {{"MULTI"}, set, {"EXEC"}};
  } else {
    if (link.watching) commands.push_back({"UNWATCH"});
    commands.push_back(set);
  }
  // A transaction is never sent again on a new connection, where its WATCH
  // would not hold.
  const Exchange exchange = Run(link, commands, !transaction);
  if (!exchange.Came()) return Written::kFailed;
  link.watching = false;
  if (const redisReply* error = exchange.FirstError()) {
    Fail(link, ErrorCause(*error));
    return Written::kFailed;
  }
  const redisReply& last = *exchange.replies.back();
  if (transaction && last.type == REDIS_REPLY_NIL) return Written::kRefused;
  for (size_t i = 0; transaction && i < last.elements; ++i) {
    if (IsError(*last.element[i])) {
      Fail(link, ErrorCause(*last.element[i]));
      return Written::kFailed;
    }
  }
  return Written::kKept;
}

bool RedisConversationStore::Check() {
  Link* link = UsableLink();
  if (link == nullptr) return false;
  const Exchange exchange = Run(*link, {{"PING"}}, true);
  if (!exchange.Came()) return false;
  if (const redisReply* error = exchange.FirstError()) {
    Fail(*link, ErrorCause(*error));
    return false;
  }
  Succeed(*link);
  return true;
}

}  // namespace quibo::robot
