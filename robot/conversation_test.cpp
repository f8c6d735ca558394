/*
 * Tests the session id helpers, Remember's bounds and the in-memory store, the store on a
 * hand-moved clock so that idle expiry is checked without waiting. StoreOnOwnClock wires the
 * store's clock to its own now field and gives helpers that start a conversation and read its
 * remembered name back. The store tests follow the Open-then-Keep order a message takes. The last
 * two check that two messages opened from the same version both land, through the store and
 * through WithChanges directly.
 */
#include "robot/conversation.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quibo::robot {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryConversationStore::Clock;

TEST(SessionId, IsThirtyTwoHexDigitsNeverRepeated) {
  std::set<std::string> seen;
  // A thousand ids cross about 15 refills of the per-thread batch of 64, so ids on both sides of a
  // refill are checked too.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewSessionId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
  // 128 random bits: every hex digit turns up across a thousand ids.
  std::set<char> digits;
  for (const auto& id : seen) digits.insert(id.begin(), id.end());
  EXPECT_EQ(digits.size(), 16u);
}

TEST(SessionId, IsReadFromTheCookieHeaderOnlyWhenWellFormed) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Each case pairs a header with the id expected back: quotes and blanks around the value are
  // tolerated, uppercase is not, and a malformed earlier pair does not hide a later good one.
  const struct {
    std::string header;
    std::optional<std::string> id;
  } cases[] = {
      {"quibo_session=" + id, id},
      {"a=1; quibo_session=" + id + "; b=2", id},
      {"a=1;quibo_session=" + id, id},
      {"a=1;\t quibo_session \t= " + id + " \t", id},  // white space around name and value
      {"quibo_session=\"" + id + "\"", id},
      {"quibo_session=" + id.substr(1), std::nullopt},                   // too short
      {"quibo_session=" + id + "0", std::nullopt},                       // too long
      {"quibo_session=0123456789ABCDEF0123456789ABCDEF", std::nullopt},  // not ours
      {"quibo_session=../../etc/passwd", std::nullopt},
      {"xquibo_session=" + id, std::nullopt},
      {"quibo_session", std::nullopt},
      {"", std::nullopt},
      {"quibo_session=bad; quibo_session=" + id, id},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionIdFromCookies(c.header), c.id) << c.header;
  }
}

TEST(SessionCookie, CarriesTheIdForThisSiteOnly) {
  EXPECT_EQ(SessionCookie("00ff"), "quibo_session=00ff; Path=/; HttpOnly; SameSite=Strict");
}

// The byte bound is 10, so "0123456789x" (11 bytes) cannot be kept alone: after "a" it drops both
// turns, and before "b" it leaves only "b".
TEST(Remember, KeepsTheNewestTurnsWithinTurnsAndBytes) {
  ConversationLimits limits;
  limits.turns = 4;
  limits.historyBytes = 10;
  const struct {
    std::vector<std::string> said;
    std::vector<std::string> kept;
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}},
      {{"a", "b", "c", "d", "e", "f"}, {"c", "d", "e", "f"}},  // by turns
      {{"aaaa", "bbbb", "cccc"}, {"bbbb", "cccc"}},            // by bytes
      {{"a", "0123456789x"}, {}},                              // too large on its own
      {{"0123456789x", "b"}, {"b"}},
  };
  for (const auto& c : cases) {
    Conversation conversation;
    for (const auto& text : c.said) Remember(conversation, {true, text}, limits);
    std::vector<std::string> kept;
    size_t bytes = 0;
    for (const auto& turn : conversation.history) {
      kept.push_back(turn.text);
      bytes += turn.text.size();
    }
    EXPECT_EQ(kept, c.kept) << testing::PrintToString(c.said);
    // The running byte count must match the kept texts after every drop.
    EXPECT_EQ(conversation.historyBytes, bytes) << testing::PrintToString(c.said);
  }
}

// A store on a clock the test moves by hand.
struct StoreOnOwnClock {
  // now is declared before store, so it is set before the store exists; the lambda reads it on
  // each call, so tests move time by adding to s.now.
  explicit StoreOnOwnClock(ConversationLimits limits = {})
      : store(limits, [this] { return now; }) {}
  Clock::time_point now = Clock::time_point() + 1h;
  MemoryConversationStore store;

  // A new conversation remembering `name`; its session id.
  std::string Start(const std::string& name) {
    // No cookie, so Open gives a new session under a fresh id.
    Session session = store.Open("");
    session.conversation.memory.name = name;
    std::string id = session.id;
    store.Keep(std::move(session));
    return id;
  }
  std::string NameIn(const std::string& id) {
    // Only opens and never keeps, so reading a name leaves the idle time and the use order as they
    // were.
    return store.Open("quibo_session=" + id).conversation.memory.name;
  }
};

TEST(MemoryConversationStore, FindsTheSessionsConversationAndNoOther) {
  StoreOnOwnClock s;
  const std::string ann = s.Start("Ann");
  const std::string bob = s.Start("Bob");
  EXPECT_NE(ann, bob);
  EXPECT_EQ(s.NameIn(ann), "Ann");
  EXPECT_EQ(s.NameIn(bob), "Bob");
  // An id the robot never gave out gets a fresh conversation under a new id.
  const auto stranger = s.store.Open("quibo_session=0123456789abcdef0123456789abcdef");
  EXPECT_NE(stranger.id, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(stranger.conversation.memory.name.empty());
}

TEST(MemoryConversationStore, ForgetsAConversationIdleForThirtyMinutes) {
  StoreOnOwnClock s;
  const std::string ann = s.Start("Ann");
  s.now += 29min;
  EXPECT_EQ(s.NameIn(ann), "Ann");
  // Each message starts the idle time again.
  s.Start("other");
  auto session = s.store.Open("quibo_session=" + ann);
  s.store.Keep(std::move(session));
  s.now += 29min;
  EXPECT_EQ(s.NameIn(ann), "Ann");
  // Both conversations were last kept at 1:29; at 2:28 each has idled 59 minutes, so the Open
  // below drops them and Size is 0.
  s.now += 30min;
  const auto after = s.store.Open("quibo_session=" + ann);
  EXPECT_TRUE(after.conversation.memory.name.empty());
  EXPECT_NE(after.id, ann);
  EXPECT_EQ(s.store.Size(), 0u);
}

TEST(MemoryConversationStore, DropsTheLeastRecentlyUsedPastTheCount) {
  ConversationLimits limits;
  limits.conversations = 3;
  StoreOnOwnClock s(limits);
  const std::string a = s.Start("a");
  const std::string b = s.Start("b");
  const std::string c = s.Start("c");
  s.store.Keep(s.store.Open("quibo_session=" + a));  // a is used again: b is now the oldest
  // The fourth conversation passes the count of 3; the order is b, c, a, so b goes.
  const std::string d = s.Start("d");
  EXPECT_EQ(s.store.Size(), 3u);
  EXPECT_EQ(s.NameIn(a), "a");
  EXPECT_EQ(s.NameIn(b), "");
  EXPECT_EQ(s.NameIn(c), "c");
  EXPECT_EQ(s.NameIn(d), "d");
}

TEST(MemoryConversationStore, StaysAtTenThousandUnderClientsThatNeverComeBack) {
  StoreOnOwnClock s;
  std::string first;
  for (int i = 0; i < 25000; ++i) {
    Session session = s.store.Open("");
    if (i == 0) first = session.id;
    // One turn lets a held conversation be told apart from a fresh one, whose history is empty.
    Remember(session.conversation, {true, "hello"}, s.store.Limits());
    s.store.Keep(std::move(session));
  }
  EXPECT_EQ(s.store.Size(), 10000u);
  // The first id was dropped once 10000 later conversations were kept, so Open gives a new empty
  // one.
  EXPECT_FALSE(s.store.Open("quibo_session=" + first).conversation.history.size());
}

// Two messages of one conversation answered at once: each opened the
// conversation before the other was kept.
TEST(MemoryConversationStore, KeepsBothOfTwoMessagesAnsweredAtOnce) {
  StoreOnOwnClock s;
  const std::string id = s.Start("Ann");
  // Start kept the conversation once, so both sessions open it at version 1.
  Session first = s.store.Open("quibo_session=" + id);
  Session second = s.store.Open("quibo_session=" + id);
  ASSERT_EQ(first.id, id);
  ASSERT_EQ(second.id, id);
  first.conversation.memory.language = Language::kEnglish;
  Remember(first.conversation, {true, "first"}, s.store.Limits());
  Remember(first.conversation, {false, "reply to first"}, s.store.Limits());
  first.conversation.lastReply = "reply to first";
  second.conversation.memory.topic = "weather";
  Remember(second.conversation, {true, "second"}, s.store.Limits());
  Remember(second.conversation, {false, "reply to second"}, s.store.Limits());
  second.conversation.lastReply = "reply to second";
  // The first Keep finds version 1 unchanged and stores its copy whole. The second finds version
  // 2, so WithChanges lays its topic, its two turns and its last reply over the first's, while the
  // first's language stays because the second left it as opened.
  s.store.Keep(std::move(first));
  s.store.Keep(std::move(second));

  const Session after = s.store.Open("quibo_session=" + id);
  std::vector<std::string> turns;
  for (const Turn& turn : after.conversation.history) turns.push_back(turn.text);
  EXPECT_EQ(turns,
            (std::vector<std::string>{"first", "reply to first", "second", "reply to second"}));
  EXPECT_EQ(after.conversation.memory.name, "Ann");
  EXPECT_EQ(after.conversation.memory.language, Language::kEnglish);
  EXPECT_EQ(after.conversation.memory.topic, "weather");
  EXPECT_EQ(after.conversation.lastReply, "reply to second");
}

TEST(WithChanges, LaysOnlyWhatTheMessageChangedOverWhatIsHeldNow) {
  ConversationLimits limits;
  limits.turns = 4;
  // What the store holds now: another message named the user and said two turns.
  Conversation current;
  current.memory = {"Ann", Language::kEnglish, "music"};
  for (const char* text : {"old", "older reply", "other", "other reply"}) {
    Remember(current, {true, text}, limits);
  }
  // This message opened the conversation before that, with one turn in it.
  Session session;
  // Opened with one turn said; WithChanges does not read the version.
  session.opened = {{"", Language::kEnglish, "music"}, 1, 1};
  Conversation& changed = session.conversation;
  changed.turnsSaid = 1;
  changed.history = {{true, "old"}};
  changed.memory = {"", Language::kChinese, ""};  // it spoke Chinese and left the topic
  Remember(changed, {true, "mine"}, limits);
  Remember(changed, {false, "my reply"}, limits);
  changed.lastReply = "my reply";

  // Worked through: changed.turnsSaid is 3 against 1 opened, so added is 2 and held 2. Current
  // then holds six turns until the bound of 4 drops "old" and "older reply". Language and topic
  // differ from what was opened, so they are taken.
  const Conversation merged = WithChanges(current, session, limits);
  EXPECT_EQ(merged.memory.name, "Ann");  // not changed by this message: the other's stays
  EXPECT_EQ(merged.memory.language, Language::kChinese);
  EXPECT_EQ(merged.memory.topic, "");
  EXPECT_EQ(merged.lastReply, "my reply");
  std::vector<std::string> turns;
  for (const Turn& turn : merged.history) turns.push_back(turn.text);
  // Both new turns after the other message's, the oldest dropped by the bound.
  EXPECT_EQ(turns, (std::vector<std::string>{"other", "other reply", "mine", "my reply"}));
}

}  // namespace
}  // namespace quibo::robot
