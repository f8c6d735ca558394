/*
 * Answers one chat message by fixed rules. AnswerMessage decodes the bytes and picks the answer's
 * language, then AnswerByRules builds one Message (trimmed code points, a folded copy for
 * matching, the moment, a variety number, the topics and the memory of earlier turns) and offers
 * it to each intent step in a fixed order. The first step that recognises the message gives the
 * Reply, and FallbackReply answers when none does. The variety number chooses among phrasings
 * throughout, and replies to a given name or a topic also carry that name or topic name. Language
 * detection, intent names and the local clock are offered alongside.
 */
#include "robot/rules.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>

#include "robot/arithmetic.h"
#include "robot/utf8.h"

namespace quibo::robot {
namespace {

using Phrases = std::initializer_list<std::string_view>;
using Keys = std::initializer_list<std::u32string_view>;

// How much of the user's own words a reflection repeats, in code points.
constexpr size_t kLongestReflection = 60;

// The variety number modulo the count picks the phrasing: variety 7 over three phrasings gives
// index 1. The same variety therefore takes the same position in every list.
std::string_view Pick(Phrases phrases, std::uint64_t variety) {
  return phrases.begin()[variety % phrases.size()];
}

// `pattern` with each "{x}" replaced by `x` and each "{v}" by `v`.
std::string Fill(std::string_view pattern, std::string_view x, std::string_view v = {}) {
  // Walks the pattern one char at a time; on a placeholder it appends the text and adds 2, and the
  // loop's ++i then skips the rest of the three chars. Inserted text is not rescanned: "{x} =
  // {v}." with x "2+2" and v "4" gives "2+2 = 4.".
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "{x}") {
      out += x;
      i += 2;
    } else if (pattern.substr(i, 3) == "{v}") {
      out += v;
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// True at the first key ContainsKey finds in the folded text; an empty key list gives false.
bool ContainsAny(std::u32string_view folded, Keys keys) {
  for (auto key : keys) {
    if (ContainsKey(folded, key)) return true;
  }
  return false;
}

// The tens digit comes from n / 10 % 10, so 7 gives "07" and 123 gives "23".
std::string TwoDigits(int n) {
  return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

// Hour 9 and minute 5 give "09:05".
std::string ClockText(const Moment& now) {
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute);
}

std::string DateText(const Moment& now, Language language) {
  static constexpr std::array<std::string_view, 7> kChineseDays = {"日", "一", "二", "三",
                                                                   "四", "五", "六"};
  static constexpr std::array<std::string_view, 7> kEnglishDays = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // Wraps any weekday into 0..6 so the table index stays in range: -1 becomes ((-1 % 7) + 7) % 7 =
  // 6, Saturday, and 0 is Sunday.
  const int weekday = ((now.weekday % 7) + 7) % 7;
  // Only the English month name is read through this clamped index; the Chinese text prints
  // now.month as it stands.
  const int month = std::clamp(now.month, 1, 12) - 1;
  if (language == Language::kChinese) {
    return std::to_string(now.year) + "年" + std::to_string(now.month) + "月" +
           std::to_string(now.day) + "日，星期" + std::string(kChineseDays[weekday]);
  }
  return std::string(kEnglishDays[weekday]) + ", " + std::to_string(now.day) + " " +
         std::string(kMonths[month]) + " " + std::to_string(now.year);
}

// The calculation's problem chooses the text. Only a good result uses variety, and its value goes
// in as {v} through FormatNumber while the expression is {x}.
Reply ArithmeticReply(const Calculation& c, Language language, std::uint64_t variety) {
  const bool zh = language == Language::kChinese;
  std::string text;
  switch (c.problem) {
    case CalculationProblem::kDivisionByZero:
      text =
          Fill(zh ? "除数不能是零，{x} 没有答案。" : "{x} has no answer: you can't divide by zero.",
               c.expression);
      break;
    case CalculationProblem::kTooLarge:
      text = Fill(zh ? "{x} 的结果太大了，我算不过来。" : "{x} is too big for me to work out.",
                  c.expression);
      break;
    case CalculationProblem::kNone:
      text = Fill(zh ? Pick({"{x} = {v}。", "算好了：{x} = {v}。", "答案是 {v}（{x}）。"}, variety)
                     : Pick({"{x} = {v}.", "That's {v} ({x}).", "Easy: {x} = {v}."}, variety),
                  c.expression, FormatNumber(c.value));
      break;
  }
  return {Intent::kArithmetic, language, text};
}

// The user's words after a reflection's opening, cut at the end of the
// sentence, with the speaker's pronouns turned round.
std::u32string ReflectChinese(std::u32string_view rest) {
  // Copies up to the first sentence or clause mark and turns the speaker round: 我 becomes 你, and 你
  // or 您 becomes 我. So "你很好。谢谢" gives "我很好".
  std::u32string out;
  for (char32_t c : rest) {
    if (c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' || c == U'，' ||
        c == U',' || c == U'.' || c == U'~' || c == U'～' || c == U'\r' || c == U'\n') {
      break;
    }
    out.push_back(c == U'我' ? U'你' : (c == U'你' || c == U'您') ? U'我' : c);
  }
  return out;
}

std::u32string SwapEnglishWord(std::u32string_view lower, std::u32string_view original) {
  static constexpr struct {
    std::u32string_view from, to;
  } kSwaps[] = {{U"i", U"you"},       {U"me", U"you"},          {U"my", U"your"},
                {U"mine", U"yours"},  {U"myself", U"yourself"}, {U"am", U"are"},
                {U"i'm", U"you're"},  {U"you", U"me"},          {U"your", U"my"},
                {U"yours", U"mine"},  {U"yourself", U"myself"}, {U"you're", U"I'm"},
                {U"i've", U"you've"}, {U"you've", U"I've"},     {U"i'll", U"you'll"},
                {U"you'll", U"I'll"}};
  for (const auto& swap : kSwaps) {
    if (lower == swap.from) return std::u32string(swap.to);
  }
  return std::u32string(original);
}

// Reads rest and restFolded at the same index, so it relies on restFolded having one code point
// for each of rest's. Words are runs of a to z and apostrophes in the folded text, and each is
// swapped whole: " sad about my exam" becomes " sad about your exam". Other chars are copied from
// rest unchanged.
std::u32string ReflectEnglish(std::u32string_view rest, std::u32string_view restFolded) {
  std::u32string out;
  size_t i = 0;
  while (i < rest.size()) {
    const char32_t c = restFolded[i];
    if (c == U'.' || c == U'!' || c == U'?' || c == U',' || c == U';' || c == U'\r' || c == U'\n' ||
        c == U'。' || c == U'！' || c == U'？') {
      break;
    }
    if ((c >= U'a' && c <= U'z') || c == U'\'') {
      size_t end = i;
      while (end < rest.size() &&
             ((restFolded[end] >= U'a' && restFolded[end] <= U'z') || restFolded[end] == U'\'')) {
        ++end;
      }
      out += SwapEnglishWord(restFolded.substr(i, end - i), rest.substr(i, end - i));
      i = end;
    } else {
      out.push_back(rest[i++]);
    }
  }
  return out;
}

// Trims, then keeps at most kLongestReflection code points; a 61-point fragment becomes its first
// 60 followed by "…".
std::string ShortFragment(std::u32string_view fragment) {
  fragment = TrimWhiteSpace(fragment);
  if (fragment.size() <= kLongestReflection) return EncodeUtf8(fragment);
  return EncodeUtf8(fragment.substr(0, kLongestReflection)) + "…";
}

struct ReflectionRule {
  std::u32string_view opening;
  Phrases phrases;
};

// Rules are tried in table order, and for each rule every occurrence of its opening is tried from
// left to right. The first occurrence that leaves a non-blank fragment gives the reply.
std::optional<Reply> Reflection(std::u32string_view chars, std::u32string_view folded,
                                Language language, std::uint64_t variety) {
  static const ReflectionRule kChinese[] = {
      {U"我觉得", {"为什么你会觉得{x}？", "是什么让你觉得{x}呢？", "你真的觉得{x}吗？"}},
      {U"我认为", {"为什么你认为{x}？", "你这么认为，是有什么原因吗？（{x}）"}},
      {U"我喜欢", {"你喜欢{x}的哪一点？", "喜欢{x}多久了？", "说说看，{x}有什么吸引你的？"}},
      {U"我讨厌", {"为什么讨厌{x}？", "{x}怎么惹到你了？"}},
      {U"我想", {"为什么想{x}？", "如果真的{x}，你会怎么样？", "想{x}多久了？"}},
      {U"我要", {"为什么要{x}？", "{x}之后呢，你打算做什么？"}},
      {U"我很", {"你为什么很{x}？", "很{x}的时候，你一般会做什么？"}},
      {U"我是", {"你是{x}？能多说说吗？", "作为{x}，感觉怎么样？"}},
      {U"我有", {"你有{x}？说来听听。", "有{x}是什么感觉？"}},
      {U"我在", {"你在{x}？感觉怎么样？", "在{x}呀，顺利吗？"}},
  };
  static const ReflectionRule kEnglish[] = {
      {U"i feel",
       {"Why do you feel {x}?", "How long have you felt {x}?", "What makes you feel {x}?"}},
      {U"i think", {"Why do you think {x}?", "What makes you think {x}?"}},
      {U"i like", {"What do you like most about {x}?", "How did you get into {x}?"}},
      {U"i love", {"What do you love about {x}?", "How long have you loved {x}?"}},
      {U"i hate", {"What is it about {x} that bothers you?", "Why do you hate {x}?"}},
      {U"i want", {"Why do you want {x}?", "What would it mean to you to get {x}?"}},
      {U"i need", {"Why do you need {x}?", "What would change if you got {x}?"}},
      {U"i'm", {"How long have you been {x}?", "Why do you say you are {x}?"}},
      {U"i am", {"How long have you been {x}?", "Why do you say you are {x}?"}},
      {U"my", {"Your {x}? Tell me more.", "Really, your {x}? How so?"}},
  };
  const bool zh = language == Language::kChinese;
  const auto& rules =
      zh ? std::span<const ReflectionRule>(kChinese) : std::span<const ReflectionRule>(kEnglish);
  for (const auto& rule : rules) {
    for (size_t at = folded.find(rule.opening); at != std::u32string_view::npos;
         at = folded.find(rule.opening, at + 1)) {
      const size_t after = at + rule.opening.size();
      // English openings must stand as whole words: no letter or digit just before, and a space or
      // the end just after. So "my" inside "army" or "myself" is passed over, while Chinese
      // openings match anywhere.
      if (!zh && ((at > 0 && IsAsciiAlnum(folded[at - 1])) ||
                  (after < folded.size() && folded[after] != U' '))) {
        continue;
      }
      const std::u32string fragment =
          zh ? ReflectChinese(chars.substr(after))
             : ReflectEnglish(chars.substr(after), folded.substr(after));
      // An opening with nothing after it, such as "i feel." ending at the full stop, yields a
      // blank fragment and moves on to the next occurrence.
      if (TrimWhiteSpace(fragment).empty()) continue;
      return Reply{Intent::kReflection, language,
                   Fill(Pick(rule.phrases, variety), ShortFragment(fragment))};
    }
  }
  return std::nullopt;
}

// A message is a question when it ends in "?" or in the particle 吗, 呢 or 么, or when it starts with
// an opener word not followed by a letter or digit. So "is it raining" counts and "island" does
// not.
bool LooksLikeQuestion(std::u32string_view folded) {
  folded = TrimWhiteSpace(folded);
  if (folded.empty()) return false;
  const char32_t last = folded.back();
  if (last == U'?' || last == U'吗' || last == U'呢' || last == U'么') return true;
  for (std::u32string_view opener :
       {U"what", U"why", U"how", U"who", U"where", U"when", U"which", U"can", U"could", U"do",
        U"does", U"is", U"are", U"will", U"would", U"should"}) {
    if (folded.starts_with(opener) &&
        (folded.size() == opener.size() || !IsAsciiAlnum(folded[opener.size()]))) {
      return true;
    }
  }
  return false;
}

// The longest name the robot takes down, in code points.
constexpr size_t kLongestName = 20;

bool EndsAName(char32_t c) {
  // The stops are blanks and common ASCII and CJK punctuation; the ideographic space U+3000 is
  // tested on its own.
  static constexpr std::u32string_view kStops = U" \t\r\n。！？!?，,.;；:：、~～…\"“”()（）";
  return kStops.find(c) != std::u32string_view::npos || c == U'　';
}

// Words that follow "我叫" without being a name: "我叫什么", "我叫了外卖".
bool StartsLikeNoName(std::u32string_view name) {
  // Matches by prefix, so "你好" after "我叫" is rejected because it starts with 你.
  for (std::u32string_view word :
       {U"什么", U"啥", U"了", U"过", U"着", U"你", U"他", U"她", U"它", U"谁", U"什麼"}) {
    if (name.starts_with(word)) return true;
  }
  return false;
}

// The name the user gives in "我叫小明" or "my name is Ann", if any.
std::optional<std::string> GivenName(std::u32string_view chars, std::u32string_view folded) {
  // Each opening is tried in table order, and only its first occurrence. A rejected name moves on
  // to the next opening, and the first acceptable one wins.
  static constexpr std::u32string_view kOpenings[] = {
      U"我的名字是", U"我的名字叫", U"我名叫",     U"我叫",        U"叫我",
      U"my name is", U"my name's",  U"i'm called", U"i am called", U"people call me"};
  for (std::u32string_view opening : kOpenings) {
    const size_t at = folded.find(opening);
    if (at == std::u32string_view::npos) continue;
    // Openings beginning with ASCII need a word boundary before them, so "army name is" does not
    // start a name.
    const bool ascii = opening.front() < 0x80;
    if (ascii && at > 0 && IsAsciiAlnum(folded[at - 1])) continue;
    // The name is cut from chars at positions found in folded, keeping the user's own casing: "my
    // name is Ann." gives "Ann". Leading ASCII or ideographic spaces are skipped, and the name
    // ends at the first stop char.
    size_t start = at + opening.size();
    while (start < chars.size() && (chars[start] == U' ' || chars[start] == U'　')) ++start;
    size_t end = start;
    while (end < chars.size() && !EndsAName(chars[end])) ++end;
    std::u32string_view name = chars.substr(start, end - start);
    // "我叫小明呀": the particle is not part of the name.
    if (name.size() > 1 &&
        std::u32string_view(U"呀啊哦哈吧呢啦嘛").find(name.back()) != std::u32string_view::npos) {
      name.remove_suffix(1);
    }
    // Empty names, names over kLongestName code points and names like "什么" are rejected, which
    // leaves "我叫什么" to NameRecallStep.
    if (name.empty() || name.size() > kLongestName || StartsLikeNoName(name)) continue;
    return EncodeUtf8(name);
  }
  return std::nullopt;
}

// "为什么？", "why?" and the like, with nothing else said.
bool IsBareWhy(std::u32string_view folded) {
  while (!folded.empty() && (EndsAName(folded.back()))) folded.remove_suffix(1);
  // Trailing blanks and punctuation are stripped first and the rest must equal a phrase exactly:
  // "why?" matches, but "why did it rain" does not.
  for (std::u32string_view why :
       {U"为什么", U"为什么呢", U"为啥", U"为啥呢", U"为何", U"怎么说", U"怎么会", U"why",
        U"why so", U"how come", U"why is that", U"why's that", U"why not"}) {
    if (folded == why) return true;
  }
  return false;
}

// Returns the first topic with that exact name, or nullptr when no topic in the file has it.
const Topic* TopicNamed(const std::vector<Topic>& topics, std::string_view name) {
  for (const Topic& topic : topics) {
    if (topic.name == name) return &topic;
  }
  return nullptr;
}

// Counts CJK characters as letters, but not CJK or full-width punctuation.
bool IsCjkLetter(char32_t c) {
  if (!IsCjk(c)) return false;
  // Excludes the CJK symbols and punctuation block, then the full-width punctuation and digit
  // ranges. Full-width Latin letters (U+FF21–FF3A, U+FF41–FF5A) still count whenever IsCjk accepts
  // them.
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFF01 && c <= 0xFF20) return false;
  if (c >= 0xFF3B && c <= 0xFF40) return false;
  return !(c >= 0xFF5B && c <= 0xFFEF);
}

// One message as every intent's step reads it.
struct Message {
  // chars views the caller's decoded text, and now, topics and memory are references, so a Message
  // must not outlive AnswerByRules' locals. folded is owned.
  bool readable;              // valid UTF-8
  std::u32string_view chars;  // without the blanks at its ends
  std::u32string folded;      // chars, folded for matching
  Language language;          // of the answer
  const Moment& now;
  std::uint64_t variety;
  const std::vector<Topic>& topics;
  const Memory& memory;

  [[nodiscard]] bool Chinese() const { return language == Language::kChinese; }
  [[nodiscard]] bool Mentions(Keys keys) const { return ContainsAny(folded, keys); }
  // One of the phrasings in the answer's language.
  [[nodiscard]] Reply Say(Intent intent, Phrases chinese, Phrases english) const {
    // Picks from the Chinese list for Chinese answers and from the English list otherwise, using
    // the shared variety.
    return Reply{intent, language, std::string(Pick(Chinese() ? chinese : english, variety))};
  }
  // One of the phrasings in the answer's language, with "{x}" filled in.
  [[nodiscard]] Reply SayWith(Intent intent, std::string_view x, Phrases chinese,
                              Phrases english) const {
    return Reply{intent, language, Fill(Pick(Chinese() ? chinese : english, variety), x)};
  }
};

// A step answers the message when it holds its intent, and passes otherwise.
using IntentStep = std::optional<Reply> (*)(const Message&);

// Runs first, so a message that is not valid UTF-8 gets this answer even when its readable part
// would match another intent.
std::optional<Reply> UnreadableStep(const Message& m) {
  if (m.readable) return std::nullopt;
  return m.Say(Intent::kUnreadable,
               {"这句话里有我读不懂的字节（不是有效的 UTF-8），能换个说法吗？",
                "抱歉，这段文字的编码我读不懂，可以再说一遍吗？"},
               {"Some of those bytes are not valid UTF-8, so I couldn't read them. Could you "
                "say it again?",
                "Sorry, part of that message isn't readable text. Could you rephrase it?"});
}

std::optional<Reply> EmptyStep(const Message& m) {
  // chars is already trimmed, so a message of blanks alone counts as empty.
  if (!m.chars.empty()) return std::nullopt;
  return m.Say(Intent::kEmpty,
               {"说点什么吧，我在听呢。", "你好像什么都没说？随便聊点什么吧。",
                "我在这儿，想聊什么都可以，说点什么吧。"},
               {"Say something, I'm listening.", "You didn't say anything. What's on your mind?",
                "I'm here. Tell me anything you like."});
}

// A sum is worked out when it is the whole message or the message asks for it.
std::optional<Reply> ArithmeticStep(const Message& m) {
  // A sum found inside other words answers only when the message also asks for it: "3*(4+5) 等于几"
  // does, but a sum mentioned in passing does not.
  const auto calculation = FindCalculation(m.folded);
  if (!calculation) return std::nullopt;
  const bool asked = m.Mentions({U"等于", U"多少", U"几", U"算", U"?", U"=", U"what", U"how much",
                                 U"calculate", U"compute", U"equal", U"equals", U"is"});
  if (!calculation->wholeMessage && !asked) return std::nullopt;
  return ArithmeticReply(*calculation, m.language, m.variety);
}

std::optional<Reply> TimeStep(const Message& m) {
  if (!m.Mentions({U"几点", U"什么时间", U"现在时间", U"几时了", U"现在的时间", U"what time",
                   U"time is it", U"what's the time", U"current time", U"time now",
                   U"tell me the time"})) {
    return std::nullopt;
  }
  // The time is this machine's, from m.now, written as ClockText gives it.
  return m.SayWith(Intent::kTime, ClockText(m.now),
                   {"现在是 {x}。", "我看了看钟：现在 {x}。", "{x}，时间过得真快呀。"},
                   {"It's {x}.", "The clock says {x}.", "It is {x} right now."});
}

std::optional<Reply> DateStep(const Message& m) {
  if (!m.Mentions({U"几号", U"日期", U"星期几", U"礼拜几", U"周几", U"几月几日", U"什么日子",
                   U"what day", U"what's the date", U"what is the date", U"today's date",
                   U"what date", U"date today"})) {
    return std::nullopt;
  }
  // The date text follows the answer's language, in the format DateText builds.
  return m.SayWith(Intent::kDate, DateText(m.now, m.language),
                   {"今天是{x}。", "让我看看日历：今天是{x}。"},
                   {"Today is {x}.", "It's {x} today."});
}

std::optional<Reply> NameRecallStep(const Message& m) {
  // Stands before GivenNameStep, so "我叫什么" is answered as a question about the stored name and is
  // never taken as a name.
  if (!m.Mentions({U"我叫什么", U"我叫啥", U"我的名字是什么", U"我的名字叫什么", U"记得我的名字",
                   U"知道我的名字", U"记得我叫", U"知道我叫", U"what's my name", U"what is my name",
                   U"whats my name", U"remember my name", U"know my name", U"who am i"})) {
    return std::nullopt;
  }
  // An empty stored name means none has been given, and the reply asks for it.
  if (m.memory.name.empty()) {
    return m.Say(Intent::kNameRecall, {"你还没告诉我你的名字呢。你叫什么？"},
                 {"You haven't told me your name yet. What is it?"});
  }
  return m.SayWith(Intent::kNameRecall, m.memory.name, {"你叫{x}，我记着呢。", "你是{x}呀！"},
                   {"Your name is {x}.", "You're {x}, of course!"});
}

std::optional<Reply> GivenNameStep(const Message& m) {
  auto name = GivenName(m.chars, m.folded);
  if (!name) return std::nullopt;
  Reply given =
      m.SayWith(Intent::kGivenName, *name, {"你好，{x}！我记住你的名字了。", "很高兴认识你，{x}！"},
                {"Nice to meet you, {x}! I'll remember that.", "Hello, {x}!"});
  // The name rides in the reply's own field as well as in the text.
  given.name = std::move(*name);
  return given;
}

std::optional<Reply> IdentityStep(const Message& m) {
  // Phrases about the robot itself, matched anywhere in the folded text.
  if (!m.Mentions({U"你是谁", U"你叫什么", U"你的名字", U"你叫啥", U"什么名字", U"你是什么",
                   U"你是机器人", U"你是人", U"自我介绍", U"介绍一下你", U"您是谁", U"您叫什么",
                   U"your name", U"who are you", U"what are you", U"are you a robot",
                   U"are you a bot", U"are you human", U"introduce yourself"})) {
    return std::nullopt;
  }
  return m.Say(Intent::kIdentity,
               {"我是Quibo，一个住在你电脑里的聊天机器人。",
                "我叫Quibo！一个小小的聊天机器人，会算数、报时，也爱闲聊。",
                "我是聊天机器人Quibo，很高兴认识你。"},
               {"I'm Quibo, a little chat robot living on your computer.",
                "My name is Quibo. I'm a chat robot: I can do sums, tell the time and chat.",
                "I'm Quibo, a chat robot. Nice to meet you!"});
}

std::optional<Reply> AbilitiesStep(const Message& m) {
  // Help requests get one fixed description in each language.
  if (!m.Mentions({U"你会什么", U"你能做什么", U"你会干什么", U"你能干什么", U"你会做什么",
                   U"有什么功能", U"帮助", U"怎么用", U"what can you do", U"help",
                   U"what do you do", U"how do i use"})) {
    return std::nullopt;
  }
  return m.Say(Intent::kAbilities,
               {"我会打招呼、报时间和日期、做算术（比如“3*(4+5)等于几”），还能陪你聊天气、美食、"
                "音乐、电影、运动……随便说点什么试试吧！"},
               {"I can say hello, tell you the time and the date, do arithmetic (try \"what is "
                "12 / 4\"), and chat about the weather, food, music, films, sport and more. "
                "Just say something!"});
}

std::optional<Reply> ThanksStep(const Message& m) {
  // Thanks and farewells come after the narrower intents, so a message that also asks the time is
  // answered with the time.
  if (!m.Mentions({U"谢谢", U"多谢", U"感谢", U"谢啦", U"谢了", U"3q", U"thanks", U"thank you",
                   U"thank", U"thx"})) {
    return std::nullopt;
  }
  return m.Say(Intent::kThanks, {"不客气！", "不用谢，很高兴能帮到你。", "别客气，随时找我聊。"},
               {"You're welcome!", "Any time!", "Glad I could help."});
}

std::optional<Reply> FarewellStep(const Message& m) {
  if (!m.Mentions({U"再见", U"拜拜", U"回头见", U"下次见", U"晚安", U"先走了", U"我走了", U"bye",
                   U"goodbye", U"good bye", U"see you", U"good night", U"farewell", U"see ya",
                   U"cya"})) {
    return std::nullopt;
  }
  return m.Say(Intent::kFarewell, {"再见！随时回来聊天。", "拜拜，祝你今天愉快！", "下次见～"},
               {"Goodbye! Come back any time.", "Bye, have a good one!", "See you soon!"});
}

// A bare "why?" right after a small-talk topic: its own follow-up, or a
// general one when it has none or is no longer in the file. A topic is
// followed up once; a second "why?" is an open question.
std::optional<Reply> FollowUpStep(const Message& m) {
  // Answers only when memory holds a topic from an earlier turn and the message is a bare why.
  if (m.memory.topic.empty() || !IsBareWhy(m.folded)) return std::nullopt;
  const Topic* topic = TopicNamed(m.topics, m.memory.topic);
  // The topic's own why-lines in the answer's language. A topic no longer in the file, or one with
  // no such lines, falls through to the general answers.
  const auto* own = topic == nullptr ? nullptr
                    : m.Chinese()    ? &topic->chineseWhy
                                     : &topic->englishWhy;
  if (own != nullptr && !own->empty()) {
    return Reply{Intent::kFollowUp, m.language, (*own)[m.variety % own->size()]};
  }
  return m.Say(Intent::kFollowUp,
               {"没有什么特别的原因，就是想和你多聊聊这个。你觉得呢？",
                "我只是顺着刚才的话题随口一说，你怎么看？"},
               {"No deep reason, I just like chatting about it. What do you think?",
                "I was only making conversation about that. What's your view?"});
}

// One of the data file's small-talk topics, answered in the other language
// when the topic has no lines in this one.
std::optional<Reply> TopicStep(const Message& m) {
  // MatchTopic chooses the topic. Its lines in the answer's language are used when there are any,
  // else those of the other language.
  const auto match = MatchTopic(m.topics, m.folded);
  if (!match) return std::nullopt;
  const Topic& topic = *match->topic;
  const auto& own = m.Chinese() ? topic.chinese : topic.english;
  const auto& answers = own.empty() ? (m.Chinese() ? topic.english : topic.chinese) : own;
  Reply talk{Intent::kTopic, m.language, answers[m.variety % answers.size()]};
  // The topic name rides with the reply, and FollowUpStep later looks it up by that name.
  talk.topic = topic.name;
  return talk;
}

std::optional<Reply> GreetingStep(const Message& m) {
  if (!m.Mentions({U"你好",         U"您好",           U"嗨",           U"哈喽",
                   U"哈啰",         U"早上好",         U"早安",         U"上午好",
                   U"中午好",       U"下午好",         U"晚上好",       U"在吗",
                   U"喂",           U"大家好",         U"hello",        U"hi",
                   U"hey",          U"hiya",           U"howdy",        U"greetings",
                   U"good morning", U"good afternoon", U"good evening", U"yo"})) {
    return std::nullopt;
  }
  // The first phrasing greets by the time of day on this machine.
  const int slot = m.now.hour < 5 ? 0 : m.now.hour < 12 ? 1 : m.now.hour < 18 ? 2 : 3;
  static constexpr std::array<std::string_view, 4> kChineseOpening = {
      "夜深了，还没睡呀？我是Quibo，想聊点什么？", "早上好！我是Quibo，今天想聊点什么？",
      "下午好！我是Quibo，想聊点什么？", "晚上好！我是Quibo，想聊点什么？"};
  static constexpr std::array<std::string_view, 4> kEnglishOpening = {
      "Hello! Up late? I'm Quibo. What shall we talk about?",
      "Good morning! I'm Quibo. What shall we talk about?",
      "Good afternoon! I'm Quibo. What shall we talk about?",
      "Good evening! I'm Quibo. What shall we talk about?"};
  return m.Say(Intent::kGreeting,
               {kChineseOpening[slot], "你好呀！今天过得怎么样？", "嗨！很高兴见到你。"},
               {kEnglishOpening[slot], "Hi there! How's your day going?", "Hey! Nice to see you."});
}

std::optional<Reply> ReflectionStep(const Message& m) {
  // Stands late because its openings, such as "i'm" or "我是", are common and the specific intents
  // should win first.
  return Reflection(m.chars, m.folded, m.language, m.variety);
}

std::optional<Reply> QuestionStep(const Message& m) {
  // Only after every other intent passes is a question answered, with an admission that the robot
  // does not know.
  if (!LooksLikeQuestion(m.folded)) return std::nullopt;
  return m.Say(
      Intent::kQuestion,
      {"这个问题有意思，我还在学习，你是怎么想的？", "嗯……这个我答不上来，不过很想听听你的看法。",
       "好问题！可惜我知道的还不多，换个问题试试？"},
      {"Good question. I'm still learning. What do you think?",
       "Hmm, I don't know that one yet. What's your take?",
       "That's a tricky one for a small robot. Could you ask me another way?"});
}

// Used when no step in kIntentsInOrder answers.
Reply FallbackReply(const Message& m) {
  return m.Say(Intent::kFallback,
               {"原来如此，然后呢？", "嗯嗯，我在听，接着说。", "有意思！能多讲一点吗？",
                "是吗？说来听听。", "我想想……你平时都喜欢做些什么？"},
               {"I see. Tell me more.", "Interesting! Go on.", "Really? How so?",
                "Hmm, and then what happened?", "I'm listening. Tell me more."});
}

// The intents in the order they are tried: the first step that answers
// wins, so the narrower readings stand before the wider ones ("2+2" is a
// sum before it is anything else, "你好吗" a topic before a greeting).
constexpr IntentStep kIntentsInOrder[] = {
    UnreadableStep, EmptyStep,    ArithmeticStep, TimeStep,     DateStep,     NameRecallStep,
    GivenNameStep,  IdentityStep, AbilitiesStep,  ThanksStep,   FarewellStep, FollowUpStep,
    TopicStep,      GreetingStep, ReflectionStep, QuestionStep,
};

// The rules' answer to a message read as `decoded`, in `language`.
Reply AnswerByRules(const DecodedText& decoded, Language language, const Moment& now,
                    std::uint64_t variety, const std::vector<Topic>& topics, const Memory& memory) {
  // Trimmed once here, so every step sees the same view and the same folded copy.
  const std::u32string_view chars = TrimWhiteSpace(decoded.chars);
  const Message message{decoded.valid, chars, FoldForMatching(chars), language, now, variety,
                        topics,        memory};
  // Stops at the first step that returns a reply, so the array's order decides between readings.
  for (const IntentStep step : kIntentsInOrder) {
    if (auto reply = step(message)) return std::move(*reply);
  }
  return FallbackReply(message);
}

}  // namespace

// Counts ASCII letters against CJK letters; digits, blanks and punctuation count for neither. "你好
// hi" has two of each, and like a text with no letters it gives no language.
std::optional<Language> LanguageOfLetters(std::u32string_view chars) {
  size_t latin = 0;
  size_t cjk = 0;
  for (char32_t c : chars) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) ++latin;
    if (IsCjkLetter(c)) ++cjk;
  }
  if (latin == cjk) return std::nullopt;
  return latin > cjk ? Language::kEnglish : Language::kChinese;
}

Language DetectLanguage(std::u32string_view chars) {
  // A tie or a text without letters is taken as Chinese.
  return LanguageOfLetters(chars).value_or(Language::kChinese);
}

Reply AnswerMessage(std::string_view message, const Moment& now, std::uint64_t variety,
                    const std::vector<Topic>& topics, const Memory& memory) {
  const DecodedText decoded = DecodeUtf8(message);
  const std::optional<Language> written = LanguageOfLetters(TrimWhiteSpace(decoded.chars));
  // Letters decide first, then the language remembered from earlier, then Chinese: "12 / 4" has no
  // letters and keeps the remembered language.
  const Language language = written.value_or(memory.language.value_or(Language::kChinese));
  Reply answer = AnswerByRules(decoded, language, now, variety, topics, memory);
  // written keeps what the letters showed, and nullopt when they showed nothing, apart from the
  // language actually used for the answer.
  answer.written = written;
  return answer;
}

std::string_view IntentName(Intent intent) {
  switch (intent) {
    case Intent::kEmpty:
      return "empty";
    case Intent::kUnreadable:
      return "unreadable";
    case Intent::kArithmetic:
      return "arithmetic";
    case Intent::kTime:
      return "time";
    case Intent::kDate:
      return "date";
    case Intent::kIdentity:
      return "identity";
    case Intent::kAbilities:
      return "abilities";
    case Intent::kThanks:
      return "thanks";
    case Intent::kFarewell:
      return "farewell";
    case Intent::kTopic:
      return "topic";
    case Intent::kGreeting:
      return "greeting";
    case Intent::kGivenName:
      return "given name";
    case Intent::kNameRecall:
      return "name recall";
    case Intent::kFollowUp:
      return "follow-up";
    case Intent::kReflection:
      return "reflection";
    case Intent::kQuestion:
      return "question";
    case Intent::kFallback:
      return "fallback";
  }
  // Reached only for a value outside the enum's named cases.
  return "?";
}

Moment LocalMoment() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own tm rather than a shared static one.
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. tm_wday already uses 0 for
  // Sunday, as DateText's tables do.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_wday,        local.tm_hour,    local.tm_min};
}

}  // namespace quibo::robot
