// The bridge to a language-model engine that speaks the OpenAI-compatible
// chat API (llama.cpp's server, Ollama, vLLM, hosted services): one POST to
// BASE/v1/chat/completions per message, asking for the answer as a stream,
// whose parts go on as they are written; the reply's text back, or the
// cause of the failure. An engine that answers with one JSON body instead
// is read as one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo::robot {

// Past these the engine is given up on: no word of its answer yet (or, for
// an answer in one piece, not all of it), well inside the window's own limit
// of 60 s without a byte; no further word after the last one; the answer
// not over.
inline constexpr std::chrono::milliseconds kEngineTimeLimit = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds kEnginePauseLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kEngineAnswerLimit = std::chrono::minutes(5);
// Replies longer than this are cut (at a character boundary).
inline constexpr size_t kLongestEngineReply = 16 * 1024;
// Answers larger than this are refused unread: no reply needs so much JSON.
inline constexpr size_t kLargestEngineAnswer = 256 * 1024;

struct EngineSettings {
  std::string url;    // "http://127.0.0.1:8080", with or without a trailing "/v1"
  std::string model;  // sent as "model"
  std::string key;    // sent as "Authorization: Bearer <key>" when not empty
  std::chrono::milliseconds timeLimit = kEngineTimeLimit;      // to the first words
  std::chrono::milliseconds pauseLimit = kEnginePauseLimit;    // between words
  std::chrono::milliseconds answerLimit = kEngineAnswerLimit;  // for all of the answer
  // The context length in tokens to use when the engine does not tell it
  // (robot.conf's context=); none: kDefaultEngineContext (context_fit.h).
  std::optional<int> contextTokens = std::nullopt;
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

// The request body: {"model": ..., "messages": [...], "stream": true}, and
// "max_tokens" when `answerTokens` is above 0.
[[nodiscard]] std::string ChatRequestBody(std::string_view model,
                                          const std::vector<EngineMessage>& messages,
                                          int answerTokens = 0);

struct EngineReply {
  std::optional<std::string> text;  // the reply, cut to kLongestEngineReply; nothing on failure
  std::string cause;                // why there is no reply, for the log; never the key
  std::string said;                 // on failure: the part of the reply already passed on
  // On failure: the engine said the conversation does not fit its context,
  // and, when it named it, that context's length in tokens.
  bool contextFull = false;
  std::optional<int> contextTokens = std::nullopt;
  // On failure before any words: nothing answered at the engine's address,
  // or it answered 404 (the model or the chat API is not there): an engine
  // that was found should be looked for again.
  bool unreachable = false;
};

// Where the reply goes while the engine writes it.
struct ReplyTaker {
  // Takes each part of the reply as soon as it is settled (see ShapedReply);
  // joined, the parts are the reply. None: the reply comes back whole only.
  std::function<void(std::string_view part)> part = {};
  // Asked every tenth of a second or so: false gives the engine up at once
  // (the client went away). None: always wanted.
  std::function<bool()> wanted = {};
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

// Sends `messages` to the engine, asking for at most `answerTokens` tokens
// of answer (0: as many as the engine likes), and waits at most its time
// limits, passing the reply's parts to `taker` as they come. Each thread
// keeps its own connection handle, reused from one call to the next.
[[nodiscard]] EngineReply AskEngine(const EngineSettings& engine,
                                    const std::vector<EngineMessage>& messages,
                                    const ReplyTaker& taker = {}, int answerTokens = 0);

// How long this thread keeps an idle connection to the engine when the
// engine does not say how long it keeps it (a "Keep-Alive: timeout=N"
// header): shorter than any engine's own wait (5 s for llama.cpp's server
// and vLLM), so the robot closes it first and none is left half-closed.
inline constexpr std::chrono::milliseconds kEngineIdleKeep = std::chrono::seconds(2);

// Call on a thread that asks the engine when it has nothing else to do:
// closes the thread's idle connection to the engine once it has been idle
// for as long as it may be kept (kEngineIdleKeep, or half a second less than
// the engine's own "Keep-Alive" timeout), or as soon as the engine has
// closed its end. Returns how long to wait before calling again (a tenth of
// a second at most, to notice the engine's close); nothing when no
// connection is left open.
[[nodiscard]] std::optional<std::chrono::milliseconds> ReleaseIdleEngineConnection();

// The context length in tokens the engine says it has: llama.cpp's server's
// GET /props ("n_ctx" of "default_generation_settings", or at the top), or
// Ollama's POST /api/show (num_ctx among "parameters", else the model's
// "<family>.context_length" in "model_info" up to Ollama's smallest default,
// 4096); nothing when it says neither within two seconds.
[[nodiscard]] std::optional<int> AskEngineContext(const EngineSettings& engine);

// The body of GET `url` when it answers 200 within `deadline`, sent
// without a key; nothing otherwise. For looking at an address that may
// hold an engine.
[[nodiscard]] std::optional<std::string> GetFromEngine(const std::string& url,
                                                       std::chrono::milliseconds deadline);

// The context length of `props` (llama.cpp's /props) and of `show`
// (Ollama's /api/show), when they give one.
[[nodiscard]] std::optional<int> ContextInProps(std::string_view props);
[[nodiscard]] std::optional<int> ContextInShow(std::string_view show);

}  // namespace quibo::robot
