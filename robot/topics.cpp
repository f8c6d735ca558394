/*
 * Parses the topic file into Topic records and matches folded user text against their keys.
 * ParseTopics walks the statement lines, opening a topic at each [name] line and filling it from
 * "field: value" lines; FinishTopic runs at every new header and once after the last line, and it
 * either moves a complete topic into the result or records a problem. SplitKeys decodes and folds
 * keys the same way the caller folds its text, so MatchTopic can compare them directly through
 * ContainsKey. TopicsPathFor and DefaultTopicsPath choose the file from the executable's folder.
 */
#include "robot/topics.h"

#include <filesystem>

#include "robot/utf8.h"
#include "text/ascii.h"
#include "text/statement_lines.h"

namespace quibo::robot {
namespace {

// The whole list is folded before it is split, so keys match case-blind, and the enumeration comma
// 、 counts as a comma. Example: "天气，下雨, Weather ,, rain" gives 天气, 下雨, weather, rain; the blank
// piece between ",," trims to nothing and is dropped.
std::vector<std::u32string> SplitKeys(std::string_view list) {
  std::u32string all = FoldForMatching(DecodeUtf8(list).chars);
  for (char32_t& c : all) {
    if (c == U'，' || c == U'、') c = U',';
  }
  std::vector<std::u32string> keys;
  size_t start = 0;
  // The loop runs while start <= size so that the piece after the last comma is still read. For
  // "a,b" (size 3) it reads [0,1) and [2,3), then start becomes 4 and the loop ends.
  while (start <= all.size()) {
    size_t end = all.find(U',', start);
    if (end == std::u32string::npos) end = all.size();
    std::u32string_view key = TrimWhiteSpace(std::u32string_view(all).substr(start, end - start));
    if (!key.empty()) keys.emplace_back(key);
    start = end + 1;
  }
  return keys;
}

// Decides whether a key has to match as a whole word.
bool IsAsciiOnly(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// `line` is used only in the message. It is the line that ended the topic: the next header, or one
// past the last line. Answers to "why" alone do not count as an answer.
void FinishTopic(std::optional<Topic>& current, int line, TopicFile& out) {
  if (!current) return;
  if (current->keys.empty() || (current->chinese.empty() && current->english.empty())) {
    out.problems.push_back("topic [" + current->name + "] before line " + std::to_string(line) +
                           " needs keys and at least one answer");
  } else {
    out.topics.push_back(std::move(*current));
  }
  current.reset();
}

}  // namespace

TopicFile ParseTopics(std::string_view content) {
  TopicFile out;
  std::optional<Topic> current;
  const int lines = ForEachStatementLine(content, [&](int lineNumber, std::string_view line) {
    auto problem = [&](std::string_view what) {
      out.problems.push_back(LineProblem(lineNumber, what));
    };
    // A line that is not valid UTF-8 is rejected whole, and the open topic stays open.
    if (!DecodeUtf8(line).valid) {
      problem("not UTF-8");
      return;
    }
    // The previous topic is closed before the header is checked. So "[broken" still ends the topic
    // before it and leaves none open, and every field after it reports "comes before any [topic]"
    // until a good header appears.
    if (line.front() == '[') {
      FinishTopic(current, lineNumber, out);
      // size < 3 rejects "[]" so that a name has at least one character; a lone "[" fails the ']'
      // test.
      if (line.back() != ']' || line.size() < 3) {
        problem("a topic name is written [name]");
        return;
      }
      current = Topic{};
      current->name = std::string(line.substr(1, line.size() - 2));
      return;
    }
    // The split is at the first colon, so a value may contain colons: in "en: Time: noon" the
    // field is "en".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      problem("expected keys:, zh:, en:, zh-why: or en-why:");
      return;
    }
    const std::string_view field = TrimLineBlanks(line.substr(0, colon));
    const std::string_view value = TrimLineBlanks(line.substr(colon + 1));
    // The colon is checked before this, so a colon-less line outside any topic reports the missing
    // colon.
    if (!current) {
      problem("comes before any [topic]");
      return;
    }
    // An empty value is rejected before the field is looked at, even when the field is unknown.
    if (value.empty()) {
      problem("empty value");
    } else if (field == "keys") {
      // Repeated keys: lines add their keys to the ones already read.
      for (auto& key : SplitKeys(value)) current->keys.push_back(std::move(key));
    } else if (field == "zh") {
      current->chinese.emplace_back(value);
    } else if (field == "en") {
      current->english.emplace_back(value);
    } else if (field == "zh-why") {
      current->chineseWhy.emplace_back(value);
    } else if (field == "en-why") {
      current->englishWhy.emplace_back(value);
    } else {
      problem("unknown field '" + std::string(field) + "'");
    }
  });
  // lines + 1 names the line after the last one as the end of the final topic.
  FinishTopic(current, lines + 1, out);
  return out;
}

// Every occurrence is tried because an earlier one may sit inside a word. With key "hi" in "this
// hi", the match at 1 fails because 't' comes before it, and the match at 5 succeeds. Only ASCII
// letters and digits break a word, so "hi你" contains "hi".
bool ContainsKey(std::u32string_view folded, std::u32string_view key) {
  if (key.empty()) return false;
  const bool wholeWord = IsAsciiOnly(key);
  for (size_t at = folded.find(key); at != std::u32string_view::npos;
       at = folded.find(key, at + 1)) {
    if (!wholeWord) return true;
    const size_t after = at + key.size();
    const bool startOk = at == 0 || !IsAsciiAlnum(folded[at - 1]);
    const bool endOk = after == folded.size() || !IsAsciiAlnum(folded[after]);
    if (startOk && endOk) return true;
  }
  return false;
}

// A key replaces the best match only when it is strictly longer, so on a tie the earlier topic
// wins. The length test runs before ContainsKey so that keys which cannot win are never searched
// for. Example: in "tell me a joke about pizza", pizza (5) matches first and then "tell me a joke"
// (14) takes over.
std::optional<TopicMatch> MatchTopic(const std::vector<Topic>& topics, std::u32string_view folded) {
  std::optional<TopicMatch> best;
  for (const Topic& topic : topics) {
    for (const auto& key : topic.keys) {
      if ((!best || key.size() > best->keyLength) && ContainsKey(folded, key)) {
        best = TopicMatch{&topic, key.size()};
      }
    }
  }
  return best;
}

// lexically_normal removes the ".." steps, so /p/libexec/quibo gives /p/share/quibo/topics.txt. An
// error from exists counts as "not there".
std::string TopicsPathFor(const std::string& programDir) {
  namespace fs = std::filesystem;
  const fs::path beside = fs::path(programDir) / "topics.txt";
  const fs::path installed =
      (fs::path(programDir) / ".." / ".." / "share" / "quibo" / "topics.txt").lexically_normal();
  std::error_code error;
  return fs::exists(beside, error) ? beside.string() : installed.string();
}

std::string DefaultTopicsPath() {
  std::error_code error;
  // If /proc/self/exe cannot be read, the current directory is used instead.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return TopicsPathFor(error ? std::string(".") : self.parent_path().string());
}

}  // namespace quibo::robot
