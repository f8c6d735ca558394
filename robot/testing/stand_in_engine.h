// Engines of the tests' own that answer as llama.cpp's server and as
// Ollama's OpenAI-compatible layer do, byte for byte where it matters to the
// robot: how they stream an answer, how they report a failure before and
// after the first words, how they tell their context length, and how long
// they keep an idle connection, and how they list their models. Served by the loopback server,
// which records every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace quibo::robot::stand_in {

enum class EngineKind {
  kLlamaServer,  // llama.cpp's llama-server
  kOllama,       // Ollama, through its /v1 layer
};

enum class EngineFault {
  kNone,
  kBeforeWords,  // llama.cpp: "error:" event then [DONE]; Ollama: HTTP 500 with an error body
  kAfterWords,   // llama.cpp: "error:" event after the words; Ollama: the stream just stops
};

// A model as an engine lists it: its name, what it can do as the engine
// says ("completion", "embedding"; llama.cpp's list and Ollama's /api/tags
// carry it) and its family (Ollama's details; "bert" and the like are
// encoders).
struct ListedModel {
  std::string id;
  std::vector<std::string> capabilities = {"completion"};
  std::string family = "qwen3";
};

struct EngineOptions {
  EngineKind kind = EngineKind::kLlamaServer;
  std::vector<std::string> words = {"one ", "two ", "three ", "four"};  // one event each
  EngineFault fault = EngineFault::kNone;
  std::string faultMessage = {};  // the engine's words on the fault; empty: its usual ones
  // The context length /props or /api/show tells; none: they answer 404.
  std::optional<int> toldContext = std::nullopt;
  // A request whose messages' contents pass this many bytes in all is
  // refused as too long for the context (llama.cpp's error before words);
  // 0: none is.
  std::size_t contextBytes = 0;
  // How long an idle connection is kept (cpp-httplib's default: 5 s), said
  // in a "Keep-Alive" header as newer cpp-httplib does, unless
  // `saysKeepAlive` is false.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(5);
  bool saysKeepAlive = true;
  std::chrono::milliseconds wordPause = std::chrono::milliseconds(2);
  // What GET /v1/models lists (and, for Ollama, GET /api/tags), in the
  // server's own shape; the chat model "stand-in" when not set.
  std::vector<ListedModel> models = {{"stand-in"}};
  // The model list is never sent: an engine too busy (or a program too
  // slow) to answer within any deadline.
  bool listsNever = false;
  // The loopback port to listen at, as an engine's well-known one; 0: a free one.
  int port = 0;
};

// The engine, listening on loopback when this returns.
[[nodiscard]] std::unique_ptr<quibo::test::LoopbackServer> StartEngine(EngineOptions options);

// llama.cpp's error message for a prompt past its context.
inline constexpr const char* kLlamaContextError =
    "the request exceeds the available context size, try increasing it";

}  // namespace quibo::robot::stand_in
