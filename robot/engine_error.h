// What an engine says when it cannot answer, in each of the forms engines
// use: an "error" object (OpenAI's form; vLLM's newer one; Ollama's
// OpenAI-compatible layer, whose message may also be a plain string), the
// error object on its own (the data of llama.cpp's server's "error" event),
// or an object with "object": "error" and the message beside it (vLLM's
// older form). Read from an answer's body or from one event of a stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quibo::robot {

struct EngineError {
  std::string words;  // the engine's message, shortened and escaped for the log; may be empty
  // The engine says the conversation does not fit its context (llama.cpp's
  // "exceeds the available context size" and "context shift is disabled",
  // OpenAI's "context_length_exceeded", vLLM's "maximum context length").
  bool contextFull = false;
  std::optional<int> contextTokens;  // the context length, when the error names it ("n_ctx")
};

// The error in `answer` (a body or an event's data, parsed), when it holds one.
[[nodiscard]] std::optional<EngineError> ErrorInAnswer(const nlohmann::json& answer);

// `error` read as the error object itself (llama.cpp's "error" event).
[[nodiscard]] EngineError ReadEngineError(const nlohmann::json& error);

// ": <words>" for a cause in the log, or nothing when the engine said nothing.
[[nodiscard]] std::string InTheEnginesWords(const EngineError& error);

}  // namespace quibo::robot
