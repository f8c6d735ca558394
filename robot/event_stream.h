// What an engine sends when it streams its answer: server-sent events, each
// a "data:" line holding one chunk of a chat completion (the words in
// choices[0].delta.content), "data: [DONE]" at the end; and the reply as the
// robot passes it on while the engine writes it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "robot/engine_error.h"

namespace quibo::robot {

// Where a stream stands after the bytes read so far.
enum class StreamState {
  kGoingOn,  // more is to come
  kDone,     // the engine said it is done ("[DONE]", or a finish reason and the end)
  kFailed,   // an error in the stream, or bytes that are no stream of chunks
};

struct EventStream {
  std::string line;      // the line being received
  bool afterCr = false;  // the last line ended with a CR: an LF right after ends nothing
  std::string data;      // the event being received: its data lines, joined by "\n"
  bool hasData = false;
  bool finishNamed = false;  // a chunk gave a finish reason
  StreamState state = StreamState::kGoingOn;
  std::string cause;                 // why it failed, for the log
  std::optional<EngineError> error;  // what the engine said of its failure, when it did
};

// Takes the text of one chunk, as the engine wrote it.
using ChunkText = std::function<void(std::string_view text)>;

// Reads `bytes`, the stream's next part, calling `text` for each chunk that
// holds words, in order: lines end with LF, CRLF or CR; ":" lines (keep-alive
// comments), other fields and chunks without choices (the usage chunk) are
// skipped; "data: [DONE]" ends the stream at once, blank line or not; an
// engine's error (an "error:" event, as llama.cpp's server sends, or an
// error in a "data:" event, see engine_error.h), an event that is no JSON
// object and a line or event over 256 KiB fail it. Nothing is read once the stream is done or
// failed.
StreamState ReadEventStream(EventStream& stream, std::string_view bytes, const ChunkText& text);

// The stream's bytes have ended: a last line or event without its line
// break counts as ended; a stream that never said it was done fails.
StreamState EndEventStream(EventStream& stream, const ChunkText& text);

// The reply as the robot passes it on while it is written: control
// characters dropped, blanks (space, tab, line feed) at either end left out,
// and cut between characters at `most` bytes. Joined, the parts it gives are
// exactly what ReadChatReply gives for the whole reply.
struct ShapedReply {
  std::size_t most = 0;
  std::string blanks = {};  // after the last word: passed on only when a word follows
  std::size_t given = 0;    // bytes passed on so far
  bool started = false;     // a word has come
  bool full = false;        // cut at `most`: nothing more goes on
};

// What of `text`, the engine's next words, goes on now.
[[nodiscard]] std::string ShapeReplyPart(ShapedReply& reply, std::string_view text);

}  // namespace quibo::robot
