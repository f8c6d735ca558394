#include "robot/redis_store.h"

#include <hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "base/whole_write.h"
#include "text/control_escapes.h"

namespace quibo::robot {
namespace {

using Clock = std::chrono::steady_clock;

// Attempts to lay a message over others of its conversation before it is
// let go; each fails only when yet another message was kept in between.
constexpr int kMergeTries = 16;

// Sets KEYS[1] to ARGV[2] with a TTL of ARGV[3] seconds when it still holds
// what the message read: a value beginning with the line ARGV[1], or nothing
// when ARGV[1] is empty. Answers 1 when set, else what the key holds now
// (nil when nothing), for the message to lay its changes over.
constexpr std::string_view kKeepScript = R"(local held = redis.call('GET', KEYS[1])
if ARGV[1] == '' then
  if held then return held end
elseif not held or string.sub(held, 1, #ARGV[1]) ~= ARGV[1] then
  return held
end
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
return 1)";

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

// A key's TTL for the idle time, in whole seconds as SET's EX takes them.
std::string TtlSeconds(const ConversationLimits& limits) {
  return std::to_string(std::max<long long>(1, limits.idle.count()));
}

// The server holds no script by that digest (its scripts were flushed).
bool IsNoScript(const redisReply& reply) {
  return IsError(reply) && TextOf(reply).starts_with("NOSCRIPT");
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

}  // namespace

std::string ConversationKey(std::string_view id) {
  return std::string(kConversationKeyPrefix) + std::string(id);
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
  bool probing = false;          // this thread's message is the one trying an absent Redis
  std::string script;            // the keeping script's digest, as the server gave it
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
  link.used = false;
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
  greeting.push_back({"SCRIPT", "LOAD", kKeepScript});
  const Exchange exchange = Send<Exchange>(*link.context, greeting, options_.timeLimit);
  if (!exchange.Came()) {
    Fail(link, exchange.cause);
    return false;
  }
  if (const redisReply* error = exchange.FirstError()) {
    Fail(link, ErrorCause(*error));
    return false;
  }
  const redisReply& digest = *exchange.replies.back();
  if (digest.type != REDIS_REPLY_STRING) {
    Fail(link, "it answered SCRIPT LOAD with no digest");
    return false;
  }
  link.script = TextOf(digest);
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
  link.probing = false;
  health_->Failed(cause);
}

void RedisConversationStore::Succeed(Link& link) {
  link.probing = false;
  health_->Succeeded();
}

Session RedisConversationStore::Open(std::string_view cookieHeader) {
  return std::move(OpenAll({cookieHeader}).front());
}

void RedisConversationStore::Keep(Session session) {
  std::vector<Session> sessions;
  sessions.push_back(std::move(session));
  KeepAll(std::move(sessions));
}

std::vector<Session> RedisConversationStore::OpenAll(
    const std::vector<std::string_view>& cookieHeaders) {
  std::vector<Session> sessions(cookieHeaders.size());
  std::vector<size_t> asked;  // the places of the sessions with an id to look up
  std::vector<std::string> ids;
  std::vector<std::string> keys;
  for (size_t i = 0; i < cookieHeaders.size(); ++i) {
    std::optional<std::string> id = SessionIdFromCookies(cookieHeaders[i]);
    if (!id) {
      sessions[i] = NewSession();
      continue;
    }
    asked.push_back(i);
    keys.push_back(ConversationKey(*id));
    ids.push_back(std::move(*id));
  }
  if (asked.empty()) return sessions;
  Link* link = UsableLink();
  std::optional<Exchange> exchange;
  if (link != nullptr) {
    std::vector<Command> gets;
    gets.reserve(keys.size());
    for (const std::string& key : keys) gets.push_back({"GET", key});
    exchange = Run(*link, gets, true);
  }
  std::string failure;  // the first error reply's cause
  for (size_t n = 0; n < asked.size(); ++n) {
    Session& session = sessions[asked[n]];
    if (!exchange || !exchange->Came()) {
      session = Unchecked(std::move(ids[n]));
      continue;
    }
    const redisReply& value = *exchange->replies[n];
    if (IsError(value) && !IsWrongType(value)) {
      if (failure.empty()) failure = ErrorCause(value);
      session = Unchecked(std::move(ids[n]));
      continue;
    }
    std::optional<StoredConversation> held;
    if (value.type == REDIS_REPLY_STRING)
      held = ConversationFromValue(TextOf(value), options_.limits);
    if (!held) {
      // Unknown, expired, or another program's data under the key (left
      // alone): a new conversation under a new id.
      session = NewSession();
      continue;
    }
    session.id = std::move(ids[n]);
    session.conversation = std::move(held->conversation);
    const Conversation& conversation = session.conversation;
    session.opened = {conversation.memory, conversation.turnsSaid, held->version};
  }
  if (!failure.empty()) Fail(*link, failure);
  return sessions;
}

// One conversation's write on its way: the messages of it that are kept
// together, laid over each other, and what the key is to hold for it to be
// written.
struct RedisConversationStore::Write {
  std::string key;
  Session session;
  bool fresh = false;                  // a new id: nobody else can have kept anything under it yet
  std::uint64_t expected = 0;          // the version the key is to hold; 0: nothing
  std::uint64_t newest = 0;            // versions only grow, even past an expiry
  std::optional<Conversation> merged;  // the messages laid over another's
  std::string value;                   // what was sent last
};

// The writes for `sessions`: one per conversation and version opened, the
// later messages laid over the first as if kept one after the other.
std::vector<RedisConversationStore::Write> RedisConversationStore::WritesOf(
    std::vector<Session> sessions) const {
  std::vector<Write> writes;
  std::unordered_map<std::string, size_t> byId;  // the id's latest write
  for (Session& session : sessions) {
    if (!session.keepable) continue;
    if (const auto found = byId.find(session.id); found != byId.end()) {
      Session& first = writes[found->second].session;
      if (first.opened.version == session.opened.version) {
        first.conversation = WithChanges(std::move(first.conversation), session, options_.limits);
        continue;
      }
    }
    byId[session.id] = writes.size();
    Write& write = writes.emplace_back();
    write.key = ConversationKey(session.id);
    write.fresh = session.opened.version == 0;
    write.expected = write.newest = session.opened.version;
    write.session = std::move(session);
  }
  return writes;
}

void RedisConversationStore::KeepAll(std::vector<Session> sessions) {
  std::vector<Write> writes = WritesOf(std::move(sessions));
  if (writes.empty()) return;
  Link* link = UsableLink();
  if (link == nullptr) return;
  const std::string ttl = TtlSeconds(options_.limits);
  const std::string script = link->script;  // its own copy: a reconnection sets it anew
  for (int attempt = 0; attempt < kMergeTries && !writes.empty(); ++attempt) {
    std::vector<std::string> heads(writes.size());
    std::vector<Command> commands;
    commands.reserve(writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      Write& write = writes[i];
      write.value = ConversationValue(write.merged ? *write.merged : write.session.conversation,
                                      write.newest + 1);
      if (write.fresh) {
        commands.push_back({"SET", write.key, write.value, "EX", ttl});
        continue;
      }
      if (write.expected != 0) heads[i] = ConversationValueHead(write.expected);
      commands.push_back({"EVALSHA", script, "1", write.key, heads[i], write.value, ttl});
    }
    const Exchange exchange = RunKeeps(*link, commands);
    if (!exchange.Came()) return;
    std::vector<Write> again;  // refused: laid over what the key holds now
    for (size_t i = 0; i < writes.size(); ++i) {
      const redisReply& reply = *exchange.replies[i];
      if (IsError(reply) && !IsWrongType(reply)) {
        Fail(*link, ErrorCause(reply));
        return;
      }
      if (!writes[i].fresh && LayOver(writes[i], reply)) again.push_back(std::move(writes[i]));
    }
    writes = std::move(again);
  }
  // Past the tries: a storm of messages to one conversation; Redis itself is well.
  Succeed(*link);
}

// After the script's `reply` to `write`: whether it is to be written again,
// laid over what the key holds now. Not when it was kept, or when the key
// holds someone else's data now (left alone).
bool RedisConversationStore::LayOver(Write& write, const redisReply& reply) const {
  if (reply.type == REDIS_REPLY_INTEGER || IsWrongType(reply)) return false;
  if (reply.type == REDIS_REPLY_NIL) {
    write.merged.reset();  // expired meanwhile: these messages begin it again
    write.expected = 0;
    return true;
  }
  // Its own value when the write held but its answer was lost with the
  // connection (the command was sent again on a new one).
  if (reply.type != REDIS_REPLY_STRING || TextOf(reply) == write.value) return false;
  std::optional<StoredConversation> held = ConversationFromValue(TextOf(reply), options_.limits);
  if (!held) return false;
  write.merged = WithChanges(std::move(held->conversation), write.session, options_.limits);
  write.expected = held->version;
  write.newest = std::max(write.newest, held->version);
  return true;
}

// Runs the keeping commands, loading the script again for those the server
// answered NOSCRIPT (its scripts were flushed) and sending them once more.
RedisConversationStore::Exchange RedisConversationStore::RunKeeps(
    Link& link, const std::vector<Command>& commands) {
  Exchange exchange = Run(link, commands, true);
  if (!exchange.Came()) return exchange;
  std::vector<size_t> unknown;
  std::vector<Command> again = {{"SCRIPT", "LOAD", kKeepScript}};
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!IsNoScript(*exchange.replies[i])) continue;
    unknown.push_back(i);
    again.push_back(commands[i]);
  }
  if (unknown.empty()) return exchange;
  Exchange loaded = Run(link, again, true);
  if (!loaded.Came()) return loaded;
  // A refused load stands first, so that its cause is the one logged.
  if (IsError(*loaded.replies.front())) {
    exchange.replies[unknown.front()] = std::move(loaded.replies.front());
    return exchange;
  }
  for (size_t n = 0; n < unknown.size(); ++n) {
    exchange.replies[unknown[n]] = std::move(loaded.replies[n + 1]);
  }
  return exchange;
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
