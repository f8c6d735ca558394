/*
 * Checks the stored-conversation format from both sides: the exact bytes ConversationValue writes
 * for a known conversation, a round trip through ConversationFromValue with texts that hold
 * newlines, quotes, NULs and invalid UTF-8, and a table of values that must be taken or refused.
 * Reading calls Remember again for each turn with the reader's ConversationLimits, so the last
 * check stores three turns, reads them under a two-turn limit, and expects the oldest one dropped
 * while turnsSaid still counts all three.
 */
#include "robot/stored_conversation.h"

#include <gtest/gtest.h>

namespace quibo::robot {
namespace {

// Turn texts in order, so that two histories compare in one expectation.
std::vector<std::string> TurnTexts(const Conversation& conversation) {
  std::vector<std::string> texts;
  for (const Turn& turn : conversation.history) texts.push_back(turn.text);
  return texts;
}

TEST(ConversationValue, SpellsEachFieldAsItsLengthAndItsText) {
  Conversation conversation;
  conversation.memory = {"Ann", Language::kEnglish, "weather"};
  conversation.lastReply = "Hi!";
  // Turns go in through Remember, so history, historyBytes and turnsSaid are set as a live
  // conversation sets them; the read-back must match those.
  Remember(conversation, {true, "hi"}, {});
  Remember(conversation, {false, "Hi!"}, {});
  EXPECT_EQ(ConversationValue(conversation, 17),
            "quibo-conversation 1 17\n"
            "name 3\nAnn\n"
            "language 2\nen\n"
            "topic 7\nweather\n"
            "reply 3\nHi!\n"
            "user 2\nhi\n"
            "robot 3\nHi!\n");
  // An empty conversation writes the head alone, because each empty text and an unset language is
  // left out; the largest uint64 shows the head spells the version in full.
  EXPECT_EQ(ConversationValue(Conversation{}, 1), "quibo-conversation 1 1\n");
  EXPECT_EQ(ConversationValueHead(18446744073709551615u),
            "quibo-conversation 1 18446744073709551615\n");
}

TEST(ConversationValue, GivesBackWhatItHoldsWhateverTheTextsBytes) {
  Conversation conversation;
  // Texts that would break a format of lines or of quotes, and bytes no
  // rule or engine sends.
  conversation.memory = {"小明 \"Ming\"\nname 3", Language::kChinese, ""};
  conversation.lastReply = std::string("a\0b\r\n\n", 6);
  Remember(conversation, {true, "你好\n"}, {});
  Remember(conversation, {false, ""}, {});
  Remember(conversation, {true, "\xff\xfe"}, {});
  const std::optional<StoredConversation> back =
      ConversationFromValue(ConversationValue(conversation, 42), {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 42u);
  EXPECT_EQ(back->conversation.memory.name, conversation.memory.name);
  EXPECT_EQ(back->conversation.memory.language, Language::kChinese);
  // An empty topic is never written, so it reads back as empty, not as a field of length 0.
  EXPECT_EQ(back->conversation.memory.topic, "");
  EXPECT_EQ(back->conversation.lastReply, conversation.lastReply);
  EXPECT_EQ(TurnTexts(back->conversation), TurnTexts(conversation));
  EXPECT_TRUE(back->conversation.history[0].fromUser);
  EXPECT_FALSE(back->conversation.history[1].fromUser);
  EXPECT_EQ(back->conversation.historyBytes, conversation.historyBytes);
  // Three, because reading calls Remember once per user or robot field, the empty robot turn
  // included.
  EXPECT_EQ(back->conversation.turnsSaid, 3u);
}

TEST(ConversationFromValue, RefusesWhatIsNoConversationOfOursAndBoundsWhatIs) {
  const std::string head = "quibo-conversation 1 5\n";
  const struct {
    std::string value;
    bool ours;
  } cases[] = {
      {head, true},
      {head + "name 3\nAnn\nmood 5\nhappy\nlanguage 2\nen\n", true},  // a later robot's field
      {head + "name 0\n\n", true},
      {"quibo-conversation 2 5\nname 3\nAnn\n", false},  // a later format
      {"quibo-conversation 1 0\n", false},
      {"quibo-conversation 1 05\n", false},  // not the version's own spelling
      {"quibo-conversation 1 +5\n", false},
      {"quibo-conversation 1 5", false},
      {"quibo-conversation 1 99999999999999999999\n", false},
      {"quibo-conversation 1\n", false},
      {R"({"format":1,"name":"Ann"})", false},
      {head + "name 4\nAnn\n", false},  // cut short
      {head + "name 3\nAnn", false},
      {head + "name 3\nAnnX", false},
      {head + "name 2\nAnn\n", false},
      {head + "name -1\nAnn\n", false},
      {head + "name three\nAnn\n", false},
      {head + "name\nAnn\n", false},
      {head + " 3\nAnn\n", false},
      {head + "language 2\nfr\n", false},
      {head + "\n", false},
      {"someone else's data", false},
      {"", false},
      {head + "name 300000\n" + std::string(300000, 'a') + "\n", false},
  };
  // Cases to note: "05" and "+5" parse or fail in TakeNumber, but the head rebuilt from 5 differs
  // byte for byte, or from_chars refuses the sign; 20 nines overflow uint64; "AnnX" fails because
  // the byte after the text must be a newline; the 300000-byte name passes 256 KiB and is refused
  // before any parsing.
  for (const auto& c : cases) {
    EXPECT_EQ(ConversationFromValue(c.value, {}).has_value(), c.ours) << c.value.substr(0, 80);
  }
  // Turns stored by a robot with looser bounds are cut to this one's.
  ConversationLimits limits;
  // Three stored turns a, b, c under a limit of two: each is remembered in order, so a falls out
  // and b, c remain.
  limits.turns = 2;
  const auto bounded = ConversationFromValue(head + "user 1\na\nrobot 1\nb\nuser 1\nc\n", limits);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(TurnTexts(bounded->conversation), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(bounded->conversation.turnsSaid, 3u);
}

}  // namespace
}  // namespace quibo::robot
