/*
 * Builds a loopback HTTP server that answers as llama.cpp's server or Ollama would, chosen by
 * options.kind. Answer routes on the request line. Chat completions get a chunked
 * server-sent-event stream of Event lines wrapped in Chunk frames. Model lists and context queries
 * get a whole JSON body, and anything else gets a 404. Replies keep the connection open for
 * options.keepAlive, and stream pieces carry options.wordPause, so words arrive spaced out in
 * time.
 */
#include "robot/testing/stand_in_engine.h"

#include <nlohmann/json.hpp>

namespace quibo::robot::stand_in {
namespace {

using Json = nlohmann::json;
using quibo::test::ServerReply;

// Builds one server-sent event: the field, the value as compact JSON, and the blank line that ends
// it. Event("data", {{"a",1}}) gives "data: {\"a\":1}\n\n".
std::string Event(std::string_view field, const Json& value) {
  return std::string(field) + ": " + value.dump() + "\n\n";
}

// One HTTP chunk holding `bytes`, as both servers write a stream.
std::string Chunk(const std::string& bytes) {
  char size[24];
  // The chunk size is written in uppercase hex, so a 26-byte event gets the prefix "1A\r\n".
  std::snprintf(size, sizeof size, "%zX\r\n", bytes.size());
  return size + bytes + "\r\n";
}

std::string Head(const EngineOptions& options, int status, std::string_view type,
                 std::optional<std::size_t> length) {
  // Only 200 and 404 get their own reason phrases; every other status says Error.
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     (status == 200   ? " OK"
                      : status == 404 ? " Not Found"
                                      : " Error") +
                     "\r\n";
  head += "Content-Type: " + std::string(type) + "\r\n";
  if (options.kind == EngineKind::kLlamaServer && options.saysKeepAlive) {
    // Newer cpp-httplib's own header on every kept connection; the test
    // also runs without it.
    head += "Keep-Alive: timeout=" + std::to_string((options.keepAlive.count() + 999) / 1000) +
            ", max=100\r\n";
  }
  // Without a length the body is chunked, which is how the streams go out. Whole bodies carry
  // their exact size.
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                 : std::string("Transfer-Encoding: chunked\r\n");
  return head + "\r\n";
}

ServerReply Kept(const EngineOptions& options, ServerReply reply) {
  // Marks the reply to leave the connection open afterwards, so one connection can carry several
  // requests.
  reply.after = ServerReply::After::kKeepAlive;
  reply.keepAlive = options.keepAlive;
  return reply;
}

ServerReply Whole(const EngineOptions& options, int status, const std::string& body) {
  return Kept(options, {.bytes = Head(options, status, "application/json", body.size()) + body});
}

// llama.cpp's server's chunk of a chat completion: choices, created, id,
// model, system_fingerprint, object; the last one with usage and timings.
Json LlamaChunk(const Json& delta, const Json& finish) {
  return {{"choices", {{{"finish_reason", finish}, {"index", 0}, {"delta", delta}}}},
          {"created", 1765600000},
          {"id", "chatcmpl-stand-in"},
          {"model", "stand-in"},
          {"system_fingerprint", "b6000-stand-in"},
          {"object", "chat.completion.chunk"}};
}

// Ollama's chunk: id, object, created, model, system_fingerprint, choices.
Json OllamaChunk(const Json& delta, const Json& finish) {
  return {{"id", "chatcmpl-42"},
          {"object", "chat.completion.chunk"},
          {"created", 1765600000},
          {"model", "stand-in"},
          {"system_fingerprint", "fp_ollama"},
          {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
}

// Sums the byte lengths of all string message contents. A body that failed to parse, or that has
// no messages array, counts 0. Non-string contents are skipped.
std::size_t ContentBytes(const Json& request) {
  std::size_t bytes = 0;
  if (!request.contains("messages") || !request["messages"].is_array()) return 0;
  for (const Json& message : request["messages"]) {
    if (message.contains("content") && message["content"].is_string()) {
      bytes += message["content"].get_ref<const std::string&>().size();
    }
  }
  return bytes;
}

ServerReply LlamaAnswer(const EngineOptions& options, const Json& request) {
  // The head goes out first with no length. Every later piece is one chunk, and the final
  // "0\r\n\r\n" is the empty chunk that ends the body.
  ServerReply reply = Kept(options, {.bytes = Head(options, 200, "text/event-stream", {})});
  auto add = [&reply, &options](const std::string& event) {
    reply.pieces.push_back({.pause = options.wordPause, .bytes = Chunk(event)});
  };
  // Only the message bytes are measured. With contextBytes 100 and messages of 60 and 50 bytes,
  // 110 > 100 gives the context error. A contextBytes of 0 turns the check off.
  const bool tooLong = options.contextBytes > 0 && ContentBytes(request) > options.contextBytes;
  if (tooLong || options.fault == EngineFault::kBeforeWords) {
    // Found once the request is under way: reported in the stream.
    add(Event("error", {{"code", 400},
                        {"message", options.faultMessage.empty() || tooLong ? kLlamaContextError
                                                                            : options.faultMessage},
                        {"type", "invalid_request_error"}}));
    add("data: [DONE]\n\n");
    reply.pieces.push_back({.bytes = "0\r\n\r\n"});
    return reply;
  }
  // The first data chunk names the assistant role with null content, before any word is sent.
  add(Event("data", LlamaChunk({{"role", "assistant"}, {"content", nullptr}}, nullptr)));
  for (const std::string& word : options.words) {
    add(Event("data", LlamaChunk({{"content", word}}, nullptr)));
  }
  // An error after the words takes the place of the final stop chunk, but [DONE] and the end chunk
  // still follow.
  if (options.fault == EngineFault::kAfterWords) {
    add(Event("error", {{"code", 500},
                        {"message", options.faultMessage.empty() ? "context shift is disabled"
                                                                 : options.faultMessage},
                        {"type", "server_error"}}));
  } else {
    Json last = LlamaChunk(Json::object(), "stop");
    const int predicted = static_cast<int>(options.words.size());
    // Usage counts one token per word, so three words give completion_tokens 3 and total_tokens
    // 45.
    last["usage"] = {
        {"completion_tokens", predicted}, {"prompt_tokens", 42}, {"total_tokens", 42 + predicted}};
    last["timings"] = {{"prompt_n", 42},
                       {"prompt_ms", 12.5},
                       {"prompt_per_token_ms", 0.3},
                       {"prompt_per_second", 3360.0},
                       {"predicted_n", predicted},
                       {"predicted_ms", 40.0},
                       {"predicted_per_token_ms", 10.0},
                       {"predicted_per_second", 100.0}};
    add(Event("data", last));
  }
  add("data: [DONE]\n\n");
  reply.pieces.push_back({.bytes = "0\r\n\r\n"});
  return reply;
}

ServerReply OllamaAnswer(const EngineOptions& options) {
  if (options.fault == EngineFault::kBeforeWords) {
    // Before anything is written, the error goes out with its status, in
    // the OpenAI layer's form.
    const Json body = {{"error",
                        {{"message", options.faultMessage.empty()
                                         ? "model requires more system memory than is available"
                                         : options.faultMessage},
                         {"type", "api_error"},
                         {"param", nullptr},
                         {"code", nullptr}}}};
    // The trailing newline is part of the body and is counted in its Content-Length.
    return Whole(options, 500, body.dump() + "\n");
  }
  ServerReply reply = Kept(options, {.bytes = Head(options, 200, "text/event-stream", {})});
  auto add = [&reply, &options](const std::string& event) {
    reply.pieces.push_back({.pause = options.wordPause, .bytes = Chunk(event)});
  };
  bool first = true;
  for (const std::string& word : options.words) {
    Json delta = {{"content", word}};
    // std::exchange returns true only the first time and leaves first false, so only the first
    // word's delta carries the role.
    if (std::exchange(first, false)) delta["role"] = "assistant";
    add(Event("data", OllamaChunk(delta, nullptr)));
  }
  if (options.fault == EngineFault::kAfterWords) {
    // The error object is read as an empty chunk and the stream ends:
    // no finish reason, no [DONE].
    add(Event("data", OllamaChunk({{"content", ""}}, nullptr)));
  } else {
    add(Event("data", OllamaChunk({{"role", "assistant"}, {"content", ""}}, "stop")));
    add("data: [DONE]\n\n");
  }
  // The terminating empty chunk is sent in both branches, so the HTTP body ends properly even when
  // the events stop short.
  reply.pieces.push_back({.bytes = "0\r\n\r\n"});
  return reply;
}

ServerReply NotFound(const EngineOptions& options) {
  // 9 is the length of "Not Found", the body appended after the head.
  return Kept(options, {.bytes = Head(options, 404, "text/plain", 9) + "Not Found"});
}

// llama.cpp's server's GET /v1/models: its own list of models (with their
// capabilities) beside the OpenAI one, whose entries it owns as "llamacpp".
Json LlamaModels(const EngineOptions& options) {
  // Each listed model appears twice with the same id: once in llama.cpp's own models list and once
  // in the OpenAI data list.
  Json models = Json::array(), data = Json::array();
  for (const ListedModel& model : options.models) {
    models.push_back({{"name", model.id},
                      {"model", model.id},
                      {"modified_at", ""},
                      {"size", ""},
                      {"digest", ""},
                      {"type", "model"},
                      {"description", ""},
                      {"tags", {""}},
                      {"capabilities", model.capabilities},
                      {"parameters", ""},
                      {"details",
                       {{"parent_model", ""},
                        {"format", "gguf"},
                        {"family", ""},
                        {"families", {""}},
                        {"parameter_size", ""},
                        {"quantization_level", ""}}}});
    data.push_back({{"id", model.id},
                    {"aliases", Json::array()},
                    {"tags", Json::array()},
                    {"object", "model"},
                    {"created", 1765600000},
                    {"owned_by", "llamacpp"},
                    {"meta",
                     {{"vocab_type", 2},
                      {"n_vocab", 151936},
                      {"n_ctx_train", 40960},
                      {"n_embd", 2560},
                      {"n_params", 4022468096},
                      {"size", 2497280256}}}});
  }
  return {{"models", models}, {"object", "list"}, {"data", data}};
}

// Ollama's GET /v1/models: the OpenAI list alone, owned by the name's
// namespace ("library" for the plain names).
Json OllamaModels(const EngineOptions& options) {
  Json data = Json::array();
  for (const ListedModel& model : options.models) {
    data.push_back(
        {{"id", model.id}, {"object", "model"}, {"created", 1765600000}, {"owned_by", "library"}});
  }
  return {{"object", "list"}, {"data", data}};
}

// Ollama's GET /api/tags: its own list, with each model's details and capabilities.
Json OllamaTags(const EngineOptions& options) {
  Json models = Json::array();
  for (const ListedModel& model : options.models) {
    models.push_back(
        {{"name", model.id},
         {"model", model.id},
         {"modified_at", "2026-12-01T10:00:00.000000000Z"},
         {"size", 2497280256},
         {"digest", "a2b7c4d3e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"},
         {"details",
          {{"parent_model", ""},
           {"format", "gguf"},
           {"family", model.family},
           {"families", {model.family}},
           {"parameter_size", "4.0B"},
           {"quantization_level", "Q4_K_M"}}},
         {"capabilities", model.capabilities}});
  }
  return {{"models", models}};
}

ServerReply Answer(const EngineOptions& options, const std::string& raw) {
  const std::string line = quibo::test::RequestLine(raw);
  // Parsing does not throw. A missing or malformed body gives a discarded value, which
  // ContentBytes counts as 0.
  const Json request = Json::parse(quibo::test::RequestBody(raw), nullptr, false);
  const bool llama = options.kind == EngineKind::kLlamaServer;
  // Routes match the method, the path and the space after it, so "GET /v1/models?x" falls through
  // to the 404.
  if (line.starts_with("POST /v1/chat/completions ")) {
    return llama ? LlamaAnswer(options, request) : OllamaAnswer(options);
  }
  if (line.starts_with("GET /v1/models ")) {
    // With listsNever set, the model list gets no bytes at all and the kStall ending instead of
    // the kept connection.
    if (options.listsNever) return {.bytes = "", .after = ServerReply::After::kStall};
    return Whole(options, 200, (llama ? LlamaModels(options) : OllamaModels(options)).dump());
  }
  if (!llama && line.starts_with("GET /api/tags ")) {
    return Whole(options, 200, OllamaTags(options).dump());
  }
  // The context-size routes answer only when toldContext is set; otherwise these requests get the
  // 404.
  if (llama && line.starts_with("GET /props ") && options.toldContext) {
    const Json props = {{"default_generation_settings",
                         {{"n_ctx", *options.toldContext}, {"params", Json::object()}}},
                        {"total_slots", 1},
                        {"model_path", "/models/stand-in.gguf"},
                        {"build_info", "b6000-stand-in"}};
    return Whole(options, 200, props.dump());
  }
  if (!llama && line.starts_with("POST /api/show ") && options.toldContext) {
    // The told context appears as a padded num_ctx line in the parameters text, while model_info
    // separately states a context_length of 32768, so the two figures can differ.
    const Json show = {
        {"parameters", "num_ctx                        " + std::to_string(*options.toldContext) +
                           "\nstop                           \"<|im_end|>\""},
        {"model_info", {{"general.architecture", "qwen2"}, {"qwen2.context_length", 32768}}},
        {"capabilities", {"completion"}}};
    return Whole(options, 200, show.dump());
  }
  return NotFound(options);
}

}  // namespace

std::unique_ptr<quibo::test::LoopbackServer> StartEngine(EngineOptions options) {
  // The port is read before options is moved into the handler.
  const quibo::test::OnLoopbackPort where{options.port};
  // The handler owns its copy of the options, so every request on this server is answered from the
  // same settings.
  return std::make_unique<quibo::test::LoopbackServer>(
      [options = std::move(options)](const std::string& raw) { return Answer(options, raw); },
      where);
}

}  // namespace quibo::robot::stand_in
