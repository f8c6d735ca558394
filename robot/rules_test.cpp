/*
 * Checks the rule engine's answers against the topics data file the robot ships with, using a
 * fixed clock reading and chosen variety values. Every case goes through Answer, which loads the
 * topics once and forwards to AnswerMessage along with whatever Memory the case supplies. Most
 * tests are tables of a message and what its reply must show: the intent, the language, text it
 * must or must not contain, or the name, topic and letter language to remember. Some cases loop
 * over several variety values, so more than one phrasing is checked.
 */
#include "robot/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "base/whole_file.h"
#include "robot/utf8.h"

namespace quibo::robot {
namespace {

// Friday 11 December 2026, 14:05.
constexpr Moment kAfternoon{2026, 12, 11, 5, 14, 5};

// Reads and parses the file once, on first use, into a function-local static that every later test
// shares.
const std::vector<Topic>& ShippedTopics() {
  static const std::vector<Topic> topics = [] {
    const auto content = ReadWholeFile(QUIBO_ROBOT_TOPICS_FILE);
    // A file that cannot be read gives an empty list here rather than an error; the first test's
    // ASSERT_FALSE is what reports it. Only the parse result's topics are kept.
    return content ? ParseTopics(*content).topics : std::vector<Topic>{};
  }();
  return topics;
}

// Argument order differs from AnswerMessage: variety comes before the clock. The defaults are
// variety 0, kAfternoon and an empty Memory, so a message without letters, such as "2+2", is
// answered in Chinese.
Reply Answer(std::string_view message, std::uint64_t variety = 0, Moment now = kAfternoon,
             const Memory& memory = {}) {
  return AnswerMessage(message, now, variety, ShippedTopics(), memory);
}

TEST(AnswerMessage, EachIntentGetsItsKindOfAnswerInTheSpeakersLanguage) {
  // Without topics, the kTopic and follow-up cases would fail for a reason that has nothing to do
  // with the rules.
  ASSERT_FALSE(ShippedTopics().empty());
  // The last case, "我有3个苹果", contains a digit but no sum, and must be read as a reflection rather
  // than as arithmetic.
  const struct {
    const char* message;
    Intent intent;
    Language language;
  } cases[] = {
      {"", Intent::kEmpty, Language::kChinese},
      {"   \t ", Intent::kEmpty, Language::kChinese},
      {"\xE3\x80\x80", Intent::kEmpty, Language::kChinese},           // ideographic space
      {"\xC4\xE3\xBA\xC3", Intent::kUnreadable, Language::kChinese},  // GBK, not UTF-8
      {"hello \xFF", Intent::kUnreadable, Language::kEnglish},
      {"3*(4+5)等于几", Intent::kArithmetic, Language::kChinese},
      {"what is 12 / 4", Intent::kArithmetic, Language::kEnglish},
      {"2+2", Intent::kArithmetic, Language::kChinese},
      {"现在几点了？", Intent::kTime, Language::kChinese},
      {"What time is it?", Intent::kTime, Language::kEnglish},
      {"今天星期几", Intent::kDate, Language::kChinese},
      {"what day is it today", Intent::kDate, Language::kEnglish},
      {"你叫什么名字？", Intent::kIdentity, Language::kChinese},
      {"Who are you?", Intent::kIdentity, Language::kEnglish},
      {"你会什么", Intent::kAbilities, Language::kChinese},
      {"help", Intent::kAbilities, Language::kEnglish},
      {"谢谢你", Intent::kThanks, Language::kChinese},
      {"Thanks a lot!", Intent::kThanks, Language::kEnglish},
      {"拜拜", Intent::kFarewell, Language::kChinese},
      {"Goodbye", Intent::kFarewell, Language::kEnglish},
      {"你好", Intent::kGreeting, Language::kChinese},
      {"ｈｅｌｌｏ", Intent::kGreeting, Language::kChinese},  // full-width is CJK input
      {"Hi!", Intent::kGreeting, Language::kEnglish},
      {"HELLO", Intent::kGreeting, Language::kEnglish},
      {"今天天气怎么样", Intent::kTopic, Language::kChinese},
      {"tell me a joke", Intent::kTopic, Language::kEnglish},
      {"你好吗", Intent::kTopic, Language::kChinese},
      {"我觉得有点无聊", Intent::kReflection, Language::kChinese},
      {"I feel a bit lost", Intent::kReflection, Language::kEnglish},
      {"为什么天空是蓝的？", Intent::kQuestion, Language::kChinese},
      {"Why is the sky blue?", Intent::kQuestion, Language::kEnglish},
      {"嗯", Intent::kFallback, Language::kChinese},
      {"this is fine", Intent::kFallback, Language::kEnglish},
      {"我有3个苹果", Intent::kReflection, Language::kChinese},
  };
  for (const auto& c : cases) {
    const Reply reply = Answer(c.message);
    // Compares the intents' names rather than the enum values, so a failure prints readable
    // intents.
    EXPECT_EQ(IntentName(reply.intent), IntentName(c.intent)) << c.message;
    EXPECT_EQ(reply.language, c.language) << c.message;
    EXPECT_FALSE(reply.text.empty()) << c.message;
    // Enforces Reply's rule that its text is always valid UTF-8, even when the input was not.
    EXPECT_TRUE(DecodeUtf8(reply.text).valid) << c.message;
  }
}

// The expression must come back with spaces around each operator. "一加一" must become "1 + 1", and
// "7/2" must give "3.5", not 3. Division by zero gives a refusal in the speaker's language instead
// of a result.
TEST(AnswerMessage, ArithmeticAnswersCarryTheSumAndItsResult) {
  const struct {
    const char* message;
    const char* expression;
    const char* result;
  } cases[] = {
      {"3*(4+5)等于几", "3 * (4 + 5)", "27"},   {"what is 12 / 4", "12 / 4", "3"},
      {"一加一等于几", "1 + 1", "2"},           {"7/2=?", "7 / 2", "3.5"},
      {"1/0等于多少", "1 / 0", "除数不能是零"}, {"what is 1/0", "1 / 0", "divide by zero"},
  };
  for (const auto& c : cases) {
    for (std::uint64_t variety = 0; variety < 3; ++variety) {
      const Reply reply = Answer(c.message, variety);
      EXPECT_EQ(reply.intent, Intent::kArithmetic) << c.message;
      EXPECT_NE(reply.text.find(c.expression), std::string::npos)
          << c.message << " -> " << reply.text;
      EXPECT_NE(reply.text.find(c.result), std::string::npos) << c.message << " -> " << reply.text;
    }
  }
}

// Hours and minutes are zero-padded: 9:07 reads "09:07" and midnight "00:00". A weekday of 5 must
// be named Friday or 星期五, and a weekday of 0 must be 星期日.
TEST(AnswerMessage, TimeAndDateAnswersNameTheClockReading) {
  const struct {
    const char* message;
    Moment now;
    const char* mustContain;
  } cases[] = {
      {"现在几点", kAfternoon, "14:05"},
      {"what time is it", {2026, 1, 2, 5, 9, 7}, "09:07"},
      {"what time is it", {2026, 1, 2, 5, 0, 0}, "00:00"},
      {"今天几号", kAfternoon, "2026年12月11日，星期五"},
      {"what's the date", kAfternoon, "Friday, 11 December 2026"},
      {"今天星期几", {2026, 12, 13, 0, 8, 0}, "星期日"},
  };
  for (const auto& c : cases) {
    for (std::uint64_t variety = 0; variety < 3; ++variety) {
      const std::string text = Answer(c.message, variety, c.now).text;
      EXPECT_NE(text.find(c.mustContain), std::string::npos) << c.message << " -> " << text;
    }
  }
}

// The hours mark the edges between greetings. In Chinese, 3 is still 夜深了 and 5 is already 早上好. In
// English, 4 is "Up late?", 17 is afternoon and 18 is evening. Only variety 0 is tried, and the
// greeting must open the reply.
TEST(AnswerMessage, GreetingsFitTheTimeOfDay) {
  const struct {
    const char* message;
    int hour;
    const char* greeting;
  } cases[] = {
      {"你好", 3, "夜深了"},
      {"你好", 5, "早上好"},
      {"你好", 12, "下午好"},
      {"你好", 23, "晚上好"},
      {"good morning", 4, "Hello! Up late?"},
      {"hello", 9, "Good morning"},
      {"hey", 17, "Good afternoon"},
      {"hi", 18, "Good evening"},
  };
  for (const auto& c : cases) {
    Moment now = kAfternoon;
    now.hour = c.hour;
    const Reply reply = Answer(c.message, 0, now);
    EXPECT_EQ(reply.intent, Intent::kGreeting) << c.message;
    EXPECT_TRUE(reply.text.starts_with(c.greeting))
        << c.message << " at " << c.hour << ":00 -> " << reply.text;
  }
}

// Pronouns are swapped: 我 and 你 trade places, and I, me and my become you and your. "our Uncle"
// matches both "your Uncle" and "Your Uncle", so the capitalisation of the swapped word is left
// open, while the original "My" must be gone.
TEST(AnswerMessage, ReflectionsTurnTheSpeakersWordsRound) {
  const struct {
    const char* message;
    const char* mustContain;
    const char* mustNotContain;
  } cases[] = {
      {"我觉得你很聪明。", "我很聪明", "你很聪明"},
      {"我想和你做朋友", "和我做朋友", "和你做朋友"},
      {"I feel like nobody listens to me", "like nobody listens to you", "to me"},
      {"My Uncle is called Tom.", "our Uncle is called Tom", "My"},
      {"I'm puzzled by my neighbour", "puzzled by your neighbour", "my neighbour"},
  };
  for (const auto& c : cases) {
    for (std::uint64_t variety = 0; variety < 3; ++variety) {
      const Reply reply = Answer(c.message, variety);
      EXPECT_EQ(reply.intent, Intent::kReflection) << c.message;
      EXPECT_NE(reply.text.find(c.mustContain), std::string::npos)
          << c.message << " -> " << reply.text;
      EXPECT_EQ(reply.text.find(c.mustNotContain), std::string::npos)
          << c.message << " -> " << reply.text;
    }
  }
}

TEST(AnswerMessage, LongWordsAreNotRepeatedAtLength) {
  const std::string longTail(100000, 'a');
  const Reply reply = Answer("I feel " + longTail);
  EXPECT_EQ(reply.intent, Intent::kReflection);
  EXPECT_LT(reply.text.size(), 200u);
}

TEST(AnswerMessage, TheSameQuestionNeedNotGetTheSameAnswer) {
  // "为什么" appears here without a topic in memory. Each message needs at least two different texts
  // among the variety values 0 to 7.
  for (const char* message : {"你好", "hello", "嗯", "this is fine", "为什么", "现在几点",
                              "讲个笑话", "我觉得有点累", "3+4"}) {
    std::set<std::string> answers;
    for (std::uint64_t variety = 0; variety < 8; ++variety) {
      answers.insert(Answer(message, variety).text);
    }
    EXPECT_GE(answers.size(), 2u) << message;
  }
}

TEST(AnswerMessage, NamesItselfQuibo) {
  // "你叫什么" asks the robot's name, while "我叫什么" in a later test asks for the user's own name.
  for (const char* message : {"你是谁", "what's your name?", "你叫什么"}) {
    for (std::uint64_t variety = 0; variety < 3; ++variety) {
      EXPECT_NE(Answer(message, variety).text.find("Quibo"), std::string::npos) << message;
    }
  }
}

TEST(AnswerMessage, NeverEchoesInvalidBytes) {
  // The message opens with "我觉得", yet the invalid bytes decide the intent: it must be kUnreadable,
  // not a reflection.
  const std::string message = "我觉得\xFF\xFE\xC0\xAF很好";
  const Reply reply = Answer(message);
  EXPECT_EQ(reply.intent, Intent::kUnreadable);
  EXPECT_TRUE(DecodeUtf8(reply.text).valid);
}

}  // namespace
}  // namespace quibo::robot

namespace quibo::robot {
namespace {

// Letters are counted, not words. "我用 Linux" has 2 CJK against 5 Latin letters and so is English,
// while "我在用 Linux 上网聊天" has 7 against 5 and is Chinese. "ab 你好" is a 2 to 2 tie and gives no
// language.
TEST(LanguageOfLetters, MostLettersDecideDigitsAndPunctuationDoNot) {
  const struct {
    const char32_t* message;
    std::optional<Language> language;
  } cases[] = {
      {U"hello 你好", Language::kEnglish},
      {U"你好呀 hi", Language::kChinese},
      {U"我在用 Linux 上网聊天", Language::kChinese},
      {U"我用 Linux", Language::kEnglish},  // letters, not words, are counted
      {U"ok 好", Language::kEnglish},
      {U"hello？", Language::kEnglish},     // full-width punctuation is no letter
      {U"ｈｅｌｌｏ", Language::kChinese},  // full-width letters are typed with a CJK method
      {U"1/0", std::nullopt},
      {U"？！。", std::nullopt},
      {U"ab 你好", std::nullopt},  // as many of each
      {U"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The UTF-32 message is converted to UTF-8 so that a failure prints it readably.
    EXPECT_EQ(LanguageOfLetters(c.message), c.language) << EncodeUtf8(c.message);
  }
}

// A case whose mustContain is "" always matches, because find of an empty string returns 0, so
// such cases check only the intent and the language. "1/0" takes the language from memory, or
// Chinese when memory has none. "hello 你好" gets English even with a Chinese memory, because the
// message's own letters win.
TEST(AnswerMessage, WhatTheConversationRemembersShapesTheAnswer) {
  Memory english;
  english.language = Language::kEnglish;
  Memory chinese;
  chinese.language = Language::kChinese;
  Memory ann = english;
  ann.name = "Ann";
  Memory xiaoming = chinese;
  xiaoming.name = "小明";
  Memory afterWeather = chinese;
  afterWeather.topic = "weather";
  Memory afterWeatherEn = english;
  afterWeatherEn.topic = "weather";
  Memory afterAge = english;
  // "age" has no follow-up lines of its own, so "Why?" after it expects the general follow-up
  // reply, "No deep reason".
  afterAge.topic = "age";  // a topic without follow-up lines of its own
  const struct {
    const char* message;
    Memory memory;
    Intent intent;
    Language language;
    const char* mustContain;
  } cases[] = {
      {"1/0", english, Intent::kArithmetic, Language::kEnglish, "divide by zero"},
      {"1/0", chinese, Intent::kArithmetic, Language::kChinese, "除数不能是零"},
      {"1/0", {}, Intent::kArithmetic, Language::kChinese, "除数不能是零"},
      {"", english, Intent::kEmpty, Language::kEnglish, ""},
      {"hello 你好", chinese, Intent::kGreeting, Language::kEnglish, ""},
      {"我叫小明", {}, Intent::kGivenName, Language::kChinese, "小明"},
      {"我叫小明呀，你呢？", {}, Intent::kGivenName, Language::kChinese, "小明"},
      {"My name is Ann.", {}, Intent::kGivenName, Language::kEnglish, "Ann"},
      {"我叫什么？", xiaoming, Intent::kNameRecall, Language::kChinese, "小明"},
      {"what's my name?", ann, Intent::kNameRecall, Language::kEnglish, "Ann"},
      {"What is my name", {}, Intent::kNameRecall, Language::kEnglish, "haven't told me"},
      {"我叫什么", {}, Intent::kNameRecall, Language::kChinese, "还没告诉我"},
      {"为什么？", afterWeather, Intent::kFollowUp, Language::kChinese, "看不到天空"},
      {"why?", afterWeatherEn, Intent::kFollowUp, Language::kEnglish, "can't see the sky"},
      {"Why?", afterAge, Intent::kFollowUp, Language::kEnglish, "No deep reason"},
      {"为什么？", chinese, Intent::kQuestion, Language::kChinese, ""},  // no topic to follow
  };
  for (const auto& c : cases) {
    const Reply reply = Answer(c.message, 0, kAfternoon, c.memory);
    EXPECT_EQ(IntentName(reply.intent), IntentName(c.intent)) << c.message;
    EXPECT_EQ(reply.language, c.language) << c.message;
    EXPECT_NE(reply.text.find(c.mustContain), std::string::npos)
        << c.message << " -> " << reply.text;
  }
}

// A name is reported only when one is given, and "Bob" must stop at the comma. "我叫了外卖" uses 叫 but
// gives no name. A message without letters, "2+2", reports no written language.
TEST(AnswerMessage, ReportsWhatToRemember) {
  const struct {
    const char* message;
    const char* name;
    const char* topic;
    std::optional<Language> written;
  } cases[] = {
      {"我叫小明", "小明", "", Language::kChinese},
      {"my name is Ann", "Ann", "", Language::kEnglish},
      {"I'm called Bob, hi", "Bob", "", Language::kEnglish},
      {"我叫了外卖", "", "", Language::kChinese},  // not a name
      {"今天天气怎么样", "", "weather", Language::kChinese},
      {"tell me a joke", "", "joke", Language::kEnglish},
      {"2+2", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Reply reply = Answer(c.message);
    EXPECT_EQ(reply.name, c.name) << c.message;
    EXPECT_EQ(reply.topic, c.topic) << c.message;
    EXPECT_EQ(reply.written, c.written) << c.message;
  }
}

// No answer on the weather topic may claim rain, sun or the need for an umbrella, across six
// variety values per phrasing.
TEST(AnswerMessage, ClaimsNoWeatherItCannotSee) {
  // Each phrasing of the weather topic, in both languages.
  for (const char* message :
       {"今天天气怎么样", "下雨了吗", "what's the weather like", "is it raining"}) {
    for (std::uint64_t variety = 0; variety < 6; ++variety) {
      const std::string text = Answer(message, variety).text;
      for (const char* claim :
           {"下雨天", "带伞", "Rainy days", "umbrella", "今天是晴天", "It's sunny"}) {
        EXPECT_EQ(text.find(claim), std::string::npos) << message << " -> " << text;
      }
    }
  }
}

}  // namespace
}  // namespace quibo::robot
