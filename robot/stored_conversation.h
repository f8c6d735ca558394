// A conversation as a Redis key holds it: a first line naming the format
// and the value's version, then one field per fact and per turn, each a tag
// and the byte length of its text on one line and the text on the next:
//
//   quibo-conversation 1 17
//   name 3
//   Ann
//   language 2
//   en
//   topic 7
//   weather
//   reply 6
//   Hello!
//   user 2
//   hi
//   robot 6
//   Hello!
//
// Empty fields are left out; turns come oldest first. Lengths rather than
// quoting, so that any text goes in as it is and is read back with no
// unescaping; a line a field, so that `redis-cli GET` still reads it. A
// value that is not one of ours (another program's data under the key, a
// later format) is told apart and left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "robot/conversation.h"

namespace quibo::robot {

// The first line of a value of `version`, its newline included; a write that
// must find the version it read compares it with what the key holds.
// ConversationValueHead(17) == "quibo-conversation 1 17\n"
[[nodiscard]] std::string ConversationValueHead(std::uint64_t version);

// The value holding `conversation` at `version` (1 and up).
[[nodiscard]] std::string ConversationValue(const Conversation& conversation,
                                            std::uint64_t version);

struct StoredConversation {
  Conversation conversation;
  std::uint64_t version = 0;
};

// The conversation in a key's value, its history cut to `limits`; nothing
// when the value is not one (another program's data, another format, a
// field cut short, or too large). Tags it does not know are skipped, so that
// a later robot may add one.
[[nodiscard]] std::optional<StoredConversation> ConversationFromValue(
    std::string_view value, const ConversationLimits& limits);

}  // namespace quibo::robot
