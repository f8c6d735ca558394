// The bridge to a language-model engine that speaks the OpenAI-compatible
// chat API (llama.cpp's server, Ollama, vLLM, hosted services): one
// non-streaming POST to BASE/v1/chat/completions per message, the reply's
// text back, or the cause of the failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo::robot {

// Past this the engine is given up on, well inside the window's own limit.
inline constexpr std::chrono::milliseconds kEngineTimeLimit = std::chrono::seconds(45);
// Replies longer than this are cut (at a character boundary).
inline constexpr size_t kLongestEngineReply = 16 * 1024;
// Answers larger than this are refused unread: no reply needs so much JSON.
inline constexpr size_t kLargestEngineAnswer = 256 * 1024;

struct EngineSettings {
  std::string url;    // "http://127.0.0.1:8080", with or without a trailing "/v1"
  std::string model;  // sent as "model"
  std::string key;    // sent as "Authorization: Bearer <key>" when not empty
  std::chrono::milliseconds timeLimit = kEngineTimeLimit;  // for the whole exchange
};

struct EngineMessage {
  std::string role;     // "system", "user" or "assistant"
  std::string content;  // UTF-8
};

// Where the chat requests go: "http://h:1" and "http://h:1/v1/" both give
// "http://h:1/v1/chat/completions".
[[nodiscard]] std::string ChatCompletionsUrl(std::string_view base);

// `url` fit for a log: a user name and password in it are blotted out.
// UrlForLog("http://ann:pw@h:1/v1") == "http://***@h:1/v1".
[[nodiscard]] std::string UrlForLog(std::string_view url);

// The request body: {"model": ..., "messages": [...], "stream": false}.
[[nodiscard]] std::string ChatRequestBody(std::string_view model,
                                          const std::vector<EngineMessage>& messages);

struct EngineReply {
  std::optional<std::string> text;  // the reply, cut to kLongestEngineReply; nothing on failure
  std::string cause;                // why there is no reply, for the log; never the key
};

// The reply in a chat completion's JSON (choices[0].message.content, a
// non-empty string), or the cause when the body is not one.
[[nodiscard]] EngineReply ReadChatReply(std::string_view body);

// `text` (valid UTF-8) cut to at most `most` bytes without splitting a character.
[[nodiscard]] std::string CutAtCharacter(std::string text, size_t most);

// Sets up the HTTP client library once; call before the threads that ask
// the engine start (AskEngine also does, for callers that did not).
void PrepareEngineRequests();

// Ends every engine request in flight within about a second, and every later
// one at once, each with a failure: for a robot that is stopping.
void AbandonEngineRequests();

// Sends `messages` to the engine and waits at most its time limit. Each
// thread keeps its own connection handle, reused from one call to the next.
[[nodiscard]] EngineReply AskEngine(const EngineSettings& engine,
                                    const std::vector<EngineMessage>& messages);

}  // namespace quibo::robot
