#include "robot/engine_error.h"

#include <array>
#include <nlohmann/json.hpp>

#include "robot/engine.h"
#include "text/ascii.h"
#include "text/control_escapes.h"

namespace quibo::robot {
namespace {

using Json = nlohmann::json;

constexpr size_t kLongestErrorWords = 200;

std::string StringField(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// How the engines word a conversation too long for their context.
bool SaysContextIsFull(std::string_view message, std::string_view type, std::string_view code) {
  if (type == "exceed_context_size_error" || code == "context_length_exceeded") return true;
  constexpr std::array<std::string_view, 6> kWordings = {
      "exceeds the available context size",  // llama.cpp's server, before any words
      "context shift is disabled",           // llama.cpp's server, the answer ran out of room
      "context_length_exceeded",
      "maximum context length",  // vLLM, OpenAI
      "exceeds the context length",
      "context window",
  };
  std::string lower(message);
  for (char& c : lower) c = AsciiToLower(c);
  for (std::string_view wording : kWordings) {
    if (lower.find(wording) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

EngineError ReadEngineError(const Json& error) {
  EngineError read;
  std::string message;
  std::string type;
  std::string code;
  if (error.is_string()) message = error.get<std::string>();
  if (error.is_object()) {
    message = StringField(error, "message");
    type = StringField(error, "type");
    code = StringField(error, "code");
    const auto context = error.find("n_ctx");
    if (context != error.end() && context->is_number_integer() && context->get<long long>() > 0 &&
        context->get<long long>() < (1LL << 30)) {
      read.contextTokens = static_cast<int>(context->get<long long>());
    }
  }
  read.contextFull = SaysContextIsFull(message, type, code);
  if (message.size() > kLongestErrorWords) {
    message = CutAtCharacter(message, kLongestErrorWords) + "...";
  }
  read.words = EscapeForLog(message);
  return read;
}

std::optional<EngineError> ErrorInAnswer(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (const auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
    return ReadEngineError(*error);
  }
  if (StringField(answer, "object") == "error") return ReadEngineError(answer);
  return std::nullopt;
}

std::string InTheEnginesWords(const EngineError& error) {
  return error.words.empty() ? std::string() : ": " + error.words;
}

}  // namespace quibo::robot
