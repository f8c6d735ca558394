/*
 * Turns an engine's streamed answer, arriving in pieces cut anywhere, into chunks of words and an
 * end state. ReadEventStream splits bytes into lines across calls, keeping the unfinished line in
 * EventStream. TakeLine sorts each line by field and gathers data lines into the pending event. A
 * blank line hands that event to Dispatch, which parses its JSON and passes non-empty delta
 * content to the callback. EndEventStream flushes what is left and settles on done or failed.
 * ShapeReplyPart separately trims and cuts the reply, carrying held blanks and the byte count in
 * ShapedReply between calls.
 */
#include "robot/event_stream.h"

#include <nlohmann/json.hpp>

#include "robot/engine.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;

// Returns the state so callers such as EndEventStream can return the result directly.
StreamState Fail(EventStream& stream, std::string cause) {
  stream.state = StreamState::kFailed;
  stream.cause = std::move(cause);
  return stream.state;
}

StreamState FailWithError(EventStream& stream, EngineError error) {
  Fail(stream, "the engine reported an error in its stream" + InTheEnginesWords(error));
  stream.error = std::move(error);
  return stream.state;
}

// One whole event's data: a chunk of the answer, or the end of it.
void Dispatch(EventStream& stream, const ChunkText& text) {
  const std::string data = std::move(stream.data);
  stream.data.clear();
  // An event with no data lines, such as one made only of comments, dispatches nothing. hasData is
  // reset either way, so the next event starts empty.
  if (!std::exchange(stream.hasData, false)) return;
  if (data == "[DONE]") {
    stream.state = StreamState::kDone;
    return;
  }
  // With exceptions off, malformed JSON gives a discarded value, which fails the stream instead of
  // throwing.
  const Json chunk = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (chunk.is_discarded() || !chunk.is_object()) {
    Fail(stream, "an event of the stream is not a JSON object");
    return;
  }
  if (std::optional<EngineError> error = ErrorInAnswer(chunk)) {
    FailWithError(stream, std::move(*error));
    return;
  }
  const auto choices = chunk.find("choices");
  // Chunks without choices, such as a usage chunk, are skipped without failing. Only the first
  // choice is read.
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return;
  // This lets EndEventStream count a stream that closes without "[DONE]" as done.
  if (choice.contains("finish_reason") && !choice["finish_reason"].is_null()) {
    stream.finishNamed = true;
  }
  if (!choice.contains("delta") || !choice["delta"].is_object()) return;
  const Json& delta = choice["delta"];
  if (delta.contains("content") && delta["content"].is_string()) {
    const std::string& words = delta["content"].get_ref<const std::string&>();
    if (!words.empty()) text(words);
  }
}

// One whole line, without its line break.
void TakeLine(EventStream& stream, std::string_view line, const ChunkText& text) {
  if (line.empty()) {
    Dispatch(stream, text);
    return;
  }
  if (line.front() == ':') return;  // a comment: the engine keeping the connection alive
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  // A line with no colon is a field with an empty value. "data: x" and "data:x" both give field
  // "data", value "x".
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "error") {
    // llama.cpp's server, for a failure after it has answered 200: the
    // error object itself as the field's value, then "data: [DONE]".
    const Json error = Json::parse(value, nullptr, /*allow_exceptions=*/false);
    // A value that is not JSON is passed on as a JSON string of the raw text.
    FailWithError(stream, ReadEngineError(error.is_discarded() ? Json(std::string(value)) : error));
    return;
  }
  if (field != "data") return;  // event, id, retry and unknown fields
  // This applies only when no data lines are pending. Otherwise "[DONE]" is joined into the event
  // as data.
  if (value == "[DONE]" && !stream.hasData) {
    // The end, whether or not the blank line that ends its event follows.
    stream.state = StreamState::kDone;
    return;
  }
  // Several data lines join as "a\nb".
  if (stream.hasData) stream.data += '\n';
  stream.data += value;
  stream.hasData = true;
  // Failing here stops ReadEventStream's loop at once.
  if (stream.data.size() > kLargestEngineAnswer) {
    Fail(stream, "an event of the stream is larger than " +
                     std::to_string(kLargestEngineAnswer / 1024) + " KiB");
  }
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // CR counts as a control character, so ShapeReplyPart drops it. LF and tab are kept.
  return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
}

}  // namespace

StreamState ReadEventStream(EventStream& stream, std::string_view bytes, const ChunkText& text) {
  for (std::size_t i = 0; i < bytes.size() && stream.state == StreamState::kGoingOn; ++i) {
    const char c = bytes[i];
    // Reset on every byte, so an LF is skipped only when it directly follows a CR, even across
    // calls.
    const bool afterCr = std::exchange(stream.afterCr, false);
    if (c == '\n' && afterCr) continue;  // the LF of a CRLF
    if (c == '\n' || c == '\r') {
      stream.afterCr = c == '\r';
      const std::string line = std::move(stream.line);
      stream.line.clear();
      TakeLine(stream, line, text);
      continue;
    }
    stream.line += c;
    if (stream.line.size() > kLargestEngineAnswer) {
      Fail(stream, "a line of the stream is larger than " +
                       std::to_string(kLargestEngineAnswer / 1024) + " KiB");
    }
  }
  return stream.state;
}

StreamState EndEventStream(EventStream& stream, const ChunkText& text) {
  if (stream.state != StreamState::kGoingOn) return stream.state;
  if (!stream.line.empty()) {
    const std::string line = std::move(stream.line);
    stream.line.clear();
    TakeLine(stream, line, text);
  }
  // TakeLine may already have ended the stream, so Dispatch runs only if it is still going on.
  if (stream.state == StreamState::kGoingOn) Dispatch(stream, text);
  if (stream.state != StreamState::kGoingOn) return stream.state;
  if (stream.finishNamed) {
    stream.state = StreamState::kDone;
    return stream.state;
  }
  return Fail(stream, "the stream ended before the engine said it was done");
}

// Blanks before the first word are dropped, since started is false. Blanks after a word wait in
// reply.blanks until a non-blank follows. For example, " a \n" gives "a" and holds " \n". A later
// "b" then gives " \nb".
std::string ShapeReplyPart(ShapedReply& reply, std::string_view text) {
  std::string part;
  if (reply.full) return part;
  for (const char c : text) {
    if (IsControl(c)) continue;
    if (c == ' ' || c == '\t' || c == '\n') {
      if (reply.started) reply.blanks += c;
      continue;
    }
    part += reply.blanks;
    reply.blanks.clear();
    part += c;
    reply.started = true;
  }
  // With given 3, most 5 and part "好" (three bytes), keep starts at 2. Bytes 2 and 1 are
  // continuation bytes, so keep falls to 0, the part comes out empty, and full is set.
  if (reply.given + part.size() > reply.most) {
    // Cut where ReadChatReply cuts: at `most` bytes of the whole, back to
    // the start of the character there.
    std::size_t keep = reply.most - reply.given;
    while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80) --keep;
    part.resize(keep);
    reply.full = true;
  }
  reply.given += part.size();
  return part;
}

}  // namespace quibo::robot
