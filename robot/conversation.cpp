/*
 * Makes and reads session ids, bounds a conversation's history, and keeps conversations in memory
 * between messages. A message first takes Open, which finds the cookie's id and hands out a copy
 * that notes the memory, turn count and version it saw. It then takes Keep, which stores the copy
 * back or, when the version moved meanwhile, merges it through WithChanges. Entries sit in a map
 * keyed by id and in a list of pointers to those keys, least recently kept first, both used only
 * under the mutex.
 */
#include "robot/conversation.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

#include "text/ascii.h"
#include "text/hex.h"

namespace quibo::robot {
namespace {

// Sixteen bytes print as 32 hex digits, the only length SessionIdFromCookies accepts, so both
// checks follow this one constant.
constexpr size_t kIdBytes = 16;

// Uppercase digits are refused because ids are written in lowercase; an id in any other form
// counts as one the robot never made.
bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string NewSessionId() {
  // The kernel's bytes are fetched a batch at a time per thread: a system
  // call per id would cost more than the rest of a chat request. Each id is
  // still 16 bytes straight from the kernel's generator, never reused.
  thread_local std::array<unsigned char, kIdBytes * 64> batch{};
  // Starting at the batch's size makes each thread's first call fill the batch, which then serves
  // 64 ids before the next fill.
  thread_local size_t used = batch.size();
  if (used == batch.size()) {
    size_t filled = 0;
    while (filled < batch.size()) {
      // getrandom may fill less than asked, so the loop resumes at the first unfilled byte; an
      // interrupted call is retried and any other failure falls through to the fallback.
      const ssize_t n = getrandom(batch.data() + filled, batch.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled < batch.size()) {
      // Only on a kernel without getrandom; the library's device reads the
      // same generator through /dev/urandom.
      std::random_device device;
      for (auto& byte : batch) byte = static_cast<unsigned char>(device());
    }
    used = 0;
  }
  std::string id;
  id.reserve(2 * kIdBytes);
  // Each id takes the next 16-byte slice: the third id of a batch reads bytes 32 to 47, and after
  // the 64th, used equals the batch size and the next call refills.
  for (size_t i = used; i < used + kIdBytes; ++i) {
    AppendHexByte(id, batch[i], kLowerHexDigits);
    batch[i] = 0;  // handed out once
  }
  used += kIdBytes;
  return id;
}

// Walks the header pair by pair and returns the first session cookie whose value is well formed,
// so "quibo_session=bad; quibo_session=<id>" still yields the id.
std::optional<std::string> SessionIdFromCookies(std::string_view cookieHeader) {
  while (!cookieHeader.empty()) {
    const size_t semicolon = cookieHeader.find(';');
    const std::string_view pair = TrimSpacesAndTabs(cookieHeader.substr(0, semicolon));
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos ||
        TrimSpacesAndTabs(pair.substr(0, equals)) != kSessionCookieName) {
      continue;
    }
    std::string_view value = TrimSpacesAndTabs(pair.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() != 2 * kIdBytes) continue;
    bool hex = true;
    for (char c : value) hex = hex && IsLowerHex(c);
    if (hex) return std::string(value);
  }
  return std::nullopt;
}

std::string SessionCookie(std::string_view id) {
  return std::string(kSessionCookieName) + "=" + std::string(id) +
         "; Path=/; HttpOnly; SameSite=Strict";
}

void Remember(Conversation& conversation, Turn turn, const ConversationLimits& limits) {
  ++conversation.turnsSaid;
  conversation.historyBytes += turn.text.size();
  conversation.history.push_back(std::move(turn));
  // Trims from the front until both bounds hold: with turns 4 and bytes 10, "aaaa", "bbbb", "cccc"
  // reach 12 bytes, so "aaaa" goes and 8 remain. A turn over the byte bound alone empties the
  // history, and historyBytes returns to 0.
  while (!conversation.history.empty() && (conversation.history.size() > limits.turns ||
                                           conversation.historyBytes > limits.historyBytes)) {
    conversation.historyBytes -= conversation.history.front().text.size();
    conversation.history.erase(conversation.history.begin());
  }
}

Session NewSession() {
  Session session;
  session.id = NewSessionId();
  return session;
}

Conversation WithChanges(Conversation current, const Session& session,
                         const ConversationLimits& limits) {
  const Conversation& changed = session.conversation;
  const Memory& opened = session.opened.memory;
  // A field is taken only if the message changed it from what it opened, so another message's
  // change to a field this one left alone survives.
  if (changed.memory.name != opened.name) current.memory.name = changed.memory.name;
  if (changed.memory.language != opened.language) current.memory.language = changed.memory.language;
  if (changed.memory.topic != opened.topic) current.memory.topic = changed.memory.topic;
  current.lastReply = changed.lastReply;
  // The history is ever a tail of the opened turns followed by the new
  // ones, so the new ones still held are its last few.
  const std::uint64_t added = changed.turnsSaid - session.opened.turnsSaid;
  const size_t held = static_cast<size_t>(std::min<std::uint64_t>(added, changed.history.size()));
  for (size_t i = changed.history.size() - held; i < changed.history.size(); ++i) {
    Remember(current, changed.history[i], limits);
  }
  current.turnsSaid += added - held;
  return current;
}

std::vector<Session> ConversationStore::OpenAll(
    const std::vector<std::string_view>& cookieHeaders) {
  std::vector<Session> sessions;
  sessions.reserve(cookieHeaders.size());
  for (std::string_view cookieHeader : cookieHeaders) sessions.push_back(Open(cookieHeader));
  return sessions;
}

void ConversationStore::KeepAll(std::vector<Session> sessions) {
  for (Session& session : sessions) Keep(std::move(session));
}

MemoryConversationStore::MemoryConversationStore(ConversationLimits limits,
                                                 std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

Session MemoryConversationStore::Open(std::string_view cookieHeader) {
  const std::optional<std::string> id = SessionIdFromCookies(cookieHeader);
  {
    MutexLock lock(mutex_);
    // Expiry runs before the lookup, so an idle conversation is not found; Open itself leaves the
    // idle time and the use order untouched, and only Keep refreshes them.
    DropExpired(now_());
    if (id) {
      if (const auto found = entries_.find(*id); found != entries_.end()) {
        const Entry& entry = found->second;
        Session session;
        session.id = *id;
        session.conversation = entry.conversation;
        session.opened = {entry.conversation.memory, entry.conversation.turnsSaid, entry.version};
        return session;
      }
    }
  }
  return NewSession();
}

void MemoryConversationStore::Keep(Session session) {
  if (!session.keepable) return;
  MutexLock lock(mutex_);
  const Clock::time_point now = now_();
  DropExpired(now);
  auto [at, added] = entries_.try_emplace(std::move(session.id));
  Entry& entry = at->second;
  if (!added && entry.version != session.opened.version) {
    // Another message of this conversation was kept while this one was answered.
    entry.conversation = WithChanges(std::move(entry.conversation), session, limits_);
  } else {
    entry.conversation = std::move(session.conversation);
  }
  entry.used = now;
  entry.version = ++keeps_;
  if (added) {
    // The list holds the map key's address, which stays valid across rehashing until the entry is
    // erased.
    entry.age = byAge_.insert(byAge_.end(), &at->first);
  } else {
    byAge_.splice(byAge_.end(), byAge_, entry.age);
  }
  while (entries_.size() > limits_.conversations) {
    // By position: the key the list points at dies with the entry.
    entries_.erase(entries_.find(*byAge_.front()));
    byAge_.pop_front();
  }
}

size_t MemoryConversationStore::Size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void MemoryConversationStore::DropExpired(Clock::time_point now) {
  while (!byAge_.empty()) {
    // Each Keep sets used to now and moves the entry to the list's end, so the list is also
    // ordered by used and the first entry within the idle time ends the scan. With idle at 30
    // minutes, an entry used at 1:00 is dropped at 1:30.
    const auto oldest = entries_.find(*byAge_.front());
    if (now - oldest->second.used < limits_.idle) return;
    entries_.erase(oldest);
    byAge_.pop_front();
  }
}

}  // namespace quibo::robot
