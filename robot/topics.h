// Small-talk topics, read from a plain data file so that the robot can learn
// new ones without a rebuild. The format, one statement a line:
//
//   # a comment
//   [music]                       starts a topic
//   keys: 音乐, 歌, music, song    words that call it up, comma-separated (, or ，)
//   zh: 你平时听什么歌？           an answer in Chinese (as many as you like)
//   en: What do you listen to?    an answer in English (as many as you like)
//   zh-why: 因为音乐能让人放松。     an answer to "为什么？" right after this topic
//   en-why: Because music relaxes.  an answer to "why?" right after this topic
//
// Keys match case-blind; an ASCII key matches whole words only. A topic
// without answers in one language answers in the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo::robot {

struct Topic {
  std::string name;
  std::vector<std::u32string> keys;     // folded for matching
  std::vector<std::string> chinese;     // UTF-8
  std::vector<std::string> english;     // UTF-8
  std::vector<std::string> chineseWhy;  // follow-ups to "为什么？"; may be empty
  std::vector<std::string> englishWhy;  // follow-ups to "why?"; may be empty
};

struct TopicFile {
  std::vector<Topic> topics;
  std::vector<std::string> problems;  // "line 7: ...", one per rejected line or topic
};

// Every well-formed topic of `content`; what is rejected is named in
// `problems` and the rest is still read.
[[nodiscard]] TopicFile ParseTopics(std::string_view content);

// Where a robot in `programDir` finds its topics without being told:
// topics.txt beside it (the build tree), else the installed
// `programDir`/../../share/quibo/topics.txt (the robot lives in
// PREFIX/libexec/quibo/). When neither exists, the installed path.
[[nodiscard]] std::string TopicsPathFor(const std::string& programDir);

// TopicsPathFor the folder of this process's executable.
[[nodiscard]] std::string DefaultTopicsPath();

struct TopicMatch {
  const Topic* topic = nullptr;
  size_t keyLength = 0;  // in code points; the longest key wins, then the first topic
};

// The topic whose longest matching key in `folded` is longest; nothing when
// no key matches.
[[nodiscard]] std::optional<TopicMatch> MatchTopic(const std::vector<Topic>& topics,
                                                   std::u32string_view folded);

// Whether `key` occurs in `folded`; an ASCII-only key only as a whole word
// ("hi" is not in "this").
[[nodiscard]] bool ContainsKey(std::u32string_view folded, std::u32string_view key);

}  // namespace quibo::robot
