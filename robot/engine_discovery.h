// Finding the user's language-model engine on this machine when none is
// set: each of a list of loopback addresses is asked for its models (GET
// /v1/models, the OpenAI-compatible list that llama.cpp's server, Ollama,
// LM Studio, LocalAI and vLLM all answer) with a short deadline, in the
// background, and the first that lists a chat model answers from then on.
// An address where a program of another person's account listens is never
// asked. When the engine goes away, the search looks again, at most once a
// minute.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "robot/current_engine.h"
#include "robot/engine.h"

namespace quibo::robot {

// How long an address has to list its models.
inline constexpr std::chrono::milliseconds kEngineLookDeadline = std::chrono::milliseconds(1500);
// The shortest time between two looks.
inline constexpr std::chrono::milliseconds kEngineLookInterval = std::chrono::minutes(1);

// Where engines listen by default, in the order they are asked: Ollama,
// llama.cpp's server (and LocalAI), LM Studio, vLLM.
[[nodiscard]] std::vector<std::string> DefaultEngineAddresses();

// The addresses of `text`, separated by commas or blanks, each HOST:PORT
// (or [IPV6]:PORT) on this machine: localhost, 127.0.0.0/8 or ::1. The
// problem in words when one is not.
struct EngineAddresses {
  std::vector<std::string> addresses;
  std::string problem;
};
[[nodiscard]] EngineAddresses ParseEngineAddresses(std::string_view text);

// The engine's base URL for an address: "127.0.0.1:8080" gives
// "http://127.0.0.1:8080".
[[nodiscard]] std::string EngineUrlAt(std::string_view address);

// The model to ask for from a model list (the body of GET /v1/models):
// `wanted` when the list names it, else the first chat model it lists.
// Embedding models are passed over: those the engine marks as models
// without "completion" among their "capabilities" (llama.cpp's server and
// Ollama's /api/tags, whose body is `tags` when the engine answered it),
// those of an encoder family such as bert, and those named for embedding.
// Nothing when `models` is no model list, or lists no chat model.
[[nodiscard]] std::optional<std::string> ChooseChatModel(std::string_view models,
                                                         std::string_view tags,
                                                         std::string_view wanted);

// Who listens at an address: nobody, only this user or system accounts
// (user ids below 1000, such as the one a packaged engine runs as), or
// another person (any other account).
enum class ListenerKind { kNobody, kOwnOrSystem, kAnotherPerson };
inline constexpr uid_t kFirstPersonUid = 1000;
[[nodiscard]] ListenerKind WhoListens(const std::vector<uid_t>& owners, uid_t self);

struct FoundEngine {
  std::string address;  // as the list gives it
  EngineSettings settings;
};

// The first address of `addresses` that lists a chat model within
// `deadline`, with the model chosen as ChooseChatModel does.
[[nodiscard]] std::optional<FoundEngine> LookForEngine(const std::vector<std::string>& addresses,
                                                       std::string_view wantedModel,
                                                       std::chrono::milliseconds deadline);

struct EngineSearchOptions {
  std::vector<std::string> addresses = DefaultEngineAddresses();
  std::string wantedModel = {};                     // model=, when set
  std::optional<int> contextTokens = std::nullopt;  // context=, for the engine found
  std::chrono::milliseconds deadline = kEngineLookDeadline;
  std::chrono::milliseconds interval = kEngineLookInterval;
  // Takes one line (no newline) when the engine found changes.
  std::function<void(const std::string&)> say;
};

// The search, on a thread of its own from construction to destruction; what
// it finds goes into `current`.
class EngineSearch {
 public:
  EngineSearch(std::shared_ptr<CurrentEngine> current, EngineSearchOptions options);
  ~EngineSearch();  // stops the search (ending `current`'s waits) and waits for it
  EngineSearch(const EngineSearch&) = delete;
  EngineSearch& operator=(const EngineSearch&) = delete;

 private:
  void Run();

  std::shared_ptr<CurrentEngine> current_;
  EngineSearchOptions options_;
  std::thread thread_;
};

}  // namespace quibo::robot
