#include "robot/stored_conversation.h"

#include <charconv>

namespace quibo::robot {
namespace {

constexpr std::string_view kFormat = "quibo-conversation 1 ";
// Far past what a conversation within its limits takes (about 35 KiB at most).
constexpr size_t kLargestValue = 256 * 1024;

void AppendField(std::string& value, std::string_view tag, std::string_view text) {
  value.append(tag);
  value.push_back(' ');
  value.append(std::to_string(text.size()));
  value.push_back('\n');
  value.append(text);
  value.push_back('\n');
}

// The decimal number that `text` begins with, up to the byte `end`, which
// is consumed with it; nothing when there is none, or it is too large.
std::optional<std::uint64_t> TakeNumber(std::string_view& text, char end) {
  std::uint64_t number = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  const size_t used = static_cast<size_t>(stop - text.data());
  if (error != std::errc() || used == text.size() || text[used] != end) return std::nullopt;
  text.remove_prefix(used + 1);
  return number;
}

struct Field {
  std::string_view tag;
  std::string_view text;
};

// The field `rest` begins with, taken from it; nothing when it is cut short
// or misshapen.
std::optional<Field> TakeField(std::string_view& rest) {
  const size_t space = rest.find(' ');
  if (space == 0 || space == std::string_view::npos || space > 16) return std::nullopt;
  Field field{rest.substr(0, space), {}};
  rest.remove_prefix(space + 1);
  const std::optional<std::uint64_t> length = TakeNumber(rest, '\n');
  if (!length || *length >= rest.size() || rest[*length] != '\n') return std::nullopt;
  field.text = rest.substr(0, *length);
  rest.remove_prefix(*length + 1);
  return field;
}

// Lays `field` into `conversation`; false when a known field's text is no
// value it can have.
bool Read(const Field& field, Conversation& conversation, const ConversationLimits& limits) {
  Memory& memory = conversation.memory;
  if (field.tag == "name") {
    memory.name = field.text;
  } else if (field.tag == "topic") {
    memory.topic = field.text;
  } else if (field.tag == "reply") {
    conversation.lastReply = field.text;
  } else if (field.tag == "language") {
    if (field.text != "zh" && field.text != "en") return false;
    memory.language = field.text == "zh" ? Language::kChinese : Language::kEnglish;
  } else if (field.tag == "user" || field.tag == "robot") {
    // Remembered afresh, so that this robot's limits hold whatever was stored.
    Remember(conversation, {field.tag == "user", std::string(field.text)}, limits);
  }
  return true;
}

}  // namespace

std::string ConversationValueHead(std::uint64_t version) {
  std::string head(kFormat);
  head.append(std::to_string(version));
  head.push_back('\n');
  return head;
}

std::string ConversationValue(const Conversation& conversation, std::uint64_t version) {
  const Memory& memory = conversation.memory;
  std::string value = ConversationValueHead(version);
  value.reserve(value.size() + 64 + memory.name.size() + memory.topic.size() +
                conversation.lastReply.size() + conversation.historyBytes +
                16 * conversation.history.size());
  if (!memory.name.empty()) AppendField(value, "name", memory.name);
  if (memory.language) {
    AppendField(value, "language", *memory.language == Language::kChinese ? "zh" : "en");
  }
  if (!memory.topic.empty()) AppendField(value, "topic", memory.topic);
  if (!conversation.lastReply.empty()) AppendField(value, "reply", conversation.lastReply);
  for (const Turn& turn : conversation.history) {
    AppendField(value, turn.fromUser ? "user" : "robot", turn.text);
  }
  return value;
}

std::optional<StoredConversation> ConversationFromValue(std::string_view value,
                                                        const ConversationLimits& limits) {
  if (value.size() > kLargestValue || !value.starts_with(kFormat)) return std::nullopt;
  std::string_view rest = value.substr(kFormat.size());
  StoredConversation stored;
  const std::optional<std::uint64_t> version = TakeNumber(rest, '\n');
  // Only the version's own spelling, which a write compares byte for byte.
  if (!version || *version == 0 || !value.starts_with(ConversationValueHead(*version))) {
    return std::nullopt;
  }
  stored.version = *version;
  while (!rest.empty()) {
    const std::optional<Field> field = TakeField(rest);
    if (!field || !Read(*field, stored.conversation, limits)) return std::nullopt;
  }
  return stored;
}

}  // namespace quibo::robot
