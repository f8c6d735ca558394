// Quibo's rule engine: one message in (UTF-8 bytes, possibly invalid), one
// reply out (valid UTF-8), in Chinese, or in English when spoken to in
// English. Pure: the clock reading, the random pick and what the robot
// remembers of the conversation are inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "robot/topics.h"

namespace quibo::robot {

enum class Intent {
  kEmpty,       // nothing but blanks: a prompt to say something
  kUnreadable,  // not valid UTF-8: said so, the bytes are not echoed
  kArithmetic,  // "3*(4+5)等于几", "what is 12 / 4"
  kTime,        // "现在几点", "what time is it"
  kDate,        // "今天几号", "what day is it"
  kIdentity,    // "你是谁", "what's your name"
  kAbilities,   // "你会什么", "help"
  kThanks,
  kFarewell,
  kTopic,  // one of the data file's small-talk topics
  kGreeting,
  kGivenName,   // "我叫小明", "my name is Ann": remembered
  kNameRecall,  // "我叫什么？", "what's my name?"
  kFollowUp,    // "为什么？", "why?" right after a small-talk topic
  kReflection,  // "我觉得很累" -> "为什么你会觉得很累？"
  kQuestion,    // an open question the rules do not know
  kFallback,
};

enum class Language { kChinese, kEnglish };

// A local clock reading.
struct Moment {
  int year = 2000;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int weekday = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
};

// The local clock now, for the time and date answers.
[[nodiscard]] Moment LocalMoment();

// What the robot remembers of a conversation, as far as its rules use it.
struct Memory {
  std::string name;                  // UTF-8; empty until the user gives one
  std::optional<Language> language;  // of the last message that had letters
  std::string topic;                 // name of the last small-talk topic, or empty
};

struct Reply {
  Reply(Intent intent, Language language, std::string text)
      : intent(intent), language(language), text(std::move(text)) {}

  Intent intent;
  Language language;
  std::string text;                 // UTF-8, never empty
  std::optional<Language> written;  // the language of the message's letters, if it has any
  std::string name;                 // the name the user just gave (kGivenName), else empty
  std::string topic;                // the small-talk topic just raised (kTopic), else empty
};

// `variety` picks among the phrasings of an answer, so that the same
// question need not get the same reply twice; any value is fine. A message
// without letters ("1/0") is answered in `memory`'s language.
[[nodiscard]] Reply AnswerMessage(std::string_view message, const Moment& now,
                                  std::uint64_t variety, const std::vector<Topic>& topics,
                                  const Memory& memory = {});

// The language of most of the message's letters (Latin letters against CJK
// characters; punctuation, digits and blanks do not count); nothing when it
// has no letters or as many of each. "hello 你好" -> English.
[[nodiscard]] std::optional<Language> LanguageOfLetters(std::u32string_view chars);

// LanguageOfLetters, or Chinese when that says nothing.
[[nodiscard]] Language DetectLanguage(std::u32string_view chars);

[[nodiscard]] std::string_view IntentName(Intent intent);

}  // namespace quibo::robot
