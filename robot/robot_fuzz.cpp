// Any request body: the chat answer is produced without a fault and, for a
// 200, decodes to valid UTF-8, in a new conversation or within one whose
// cookie header is the same bytes. The parsers of the robot's other inputs (topics
// file, settings file, an engine's answer whole or streamed) meet the same
// bytes; a streamed answer's words, shaped as they come, are valid UTF-8
// within the longest reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "robot/answerer.h"
#include "robot/engine.h"
#include "robot/event_stream.h"
#include "robot/robot_config.h"
#include "robot/utf8.h"
#include "text/percent.h"

namespace {

void MustBeReadable(const quibo::robot::HttpAnswer& answer) {
  if (answer.status != 200) return;
  const quibo::Text reply = quibo::PercentDecode(answer.body);
  if (reply.empty() || !quibo::robot::DecodeUtf8(reply).valid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quibo::robot;
  static const std::vector<Topic> topics =
      ParseTopics("[t]\nkeys: 天气, hot, a\nzh: 天气{x}\nen: hot\nzh-why: 因为\n").topics;
  static Answerer answerer(topics);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Moment now{2026, 12, 11, 5, 4, 30};
  MustBeReadable(answerer.Answer(body, "", now, size));
  MustBeReadable(answerer.Answer(body, body, now, size));

  (void)ParseTopics(body);
  (void)ParseRobotConfig(body);
  const EngineReply reply = ReadChatReply(body);
  if (reply.text && (reply.text->empty() || reply.text->size() > kLongestEngineReply ||
                     !DecodeUtf8(*reply.text).valid)) {
    std::abort();
  }
  EventStream stream;
  ShapedReply shaped{.most = kLongestEngineReply};
  std::string words;
  const ChunkText take = [&](std::string_view text) { words += ShapeReplyPart(shaped, text); };
  (void)ReadEventStream(stream, body.substr(0, size / 2), take);
  (void)ReadEventStream(stream, body.substr(size / 2), take);
  (void)EndEventStream(stream, take);
  if (words.size() > kLongestEngineReply || !DecodeUtf8(words).valid) std::abort();
  return 0;
}
