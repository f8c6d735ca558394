// The robot's answer to one chat request within its conversation: the
// session cookie finds the conversation, the rules answer what they answer
// best (empty and unreadable messages, the time, the date, arithmetic), and
// everything else goes to the language-model engine when one is set, or to
// the rules when not. What was said is remembered for the next message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "robot/answer_stream.h"
#include "robot/context_fit.h"
#include "robot/conversation.h"
#include "robot/current_engine.h"
#include "robot/engine.h"
#include "robot/http_answer.h"
#include "robot/rules.h"
#include "robot/topics.h"
#include "text/types.h"

namespace quibo::robot {

struct AnswererOptions {
  // Where conversations are kept; none: in the robot's memory, by `limits`
  // and `now`.
  std::shared_ptr<ConversationStore> store;
  ConversationLimits limits;
  // The clock conversations idle by; tests pass one they move.
  std::function<ConversationStore::Clock::time_point()> now = ConversationStore::Clock::now;
  std::optional<EngineSettings> engine;  // none: the rules answer everything
  // Where each message's engine is read, for an engine that may come and go
  // (one found on this machine); when given, `engine` is not used.
  std::shared_ptr<CurrentEngine> currentEngine;
  // Takes one line (no newline) per engine failure; stderr when not set.
  std::function<void(std::string_view)> log;
};

// The header of every chat reply that names the engine answering, and its
// value: "rules" without an engine, else the engine's URL (a user name and
// password in it blotted out) and its model after a space, on one line.
// The engine is the one asked at that moment: found, lost or configured.
inline constexpr char kEngineHeader[] = "Quibo-Engine";
[[nodiscard]] std::string EngineHeaderValue(const EngineSettings* engine);

// Whether the rules answer a message of this intent even when an engine is set.
[[nodiscard]] bool RulesAnswerFirst(Intent intent);

// The system prompt the engine gets ahead of the conversation.
[[nodiscard]] std::string EnginePrompt(const Memory& memory, Language language);

// The short apology that stands in for the engine's reply when it fails.
[[nodiscard]] std::string_view EngineApology(Language language);

class Answerer {
 public:
  explicit Answerer(std::vector<Topic> topics, AnswererOptions options = {});

  // The answer to one request's form body: 200 with the encoded reply and
  // the Set-Cookie of its conversation, or 400 when "para" is missing. An
  // engine's reply also goes to `stream`, when given, part by part as the
  // engine writes it (started with the answer's headers); the answer
  // returned is then the whole of what went there. An engine that fails
  // after its first words leaves them, and the apology on a line of its own.
  [[nodiscard]] HttpAnswer Answer(std::string_view body, std::string_view cookieHeader,
                                  const Moment& now, std::uint64_t variety,
                                  AnswerStream* stream = nullptr);

  // One of several requests answered at once (AnswerAll).
  struct Request {
    std::string_view body;
    std::string_view cookieHeader;
    std::uint64_t variety = 0;
  };
  // The answers to `requests`, in their order, each as Answer gives it; their
  // conversations are opened together and kept together (one exchange each
  // with a store across a network). With an engine they are answered one
  // after the other.
  [[nodiscard]] std::vector<HttpAnswer> AnswerAll(const std::vector<Request>& requests,
                                                  const Moment& now);

  [[nodiscard]] const ConversationStore& Conversations() const { return *store_; }
  // Whether requests the rules answer are best answered together
  // (AnswerAll): with a store across a network.
  [[nodiscard]] bool GathersMessages() const { return store_->GathersMessages(); }

  // The engine that answers now (or none: the rules).
  [[nodiscard]] const std::shared_ptr<CurrentEngine>& Engine() const { return engine_; }

 private:
  // The answer to `message` within its opened `session`, whose conversation
  // it changes to be kept.
  [[nodiscard]] HttpAnswer AnswerWithin(Session& session, const Text& message, const Moment& now,
                                        std::uint64_t variety, AnswerStream* stream);
  // The engine's reply, or the cause logged and what it said before it
  // failed; its parts go to `stream` as they come, the first with `headers`.
  // The conversation is fitted to the engine's context; refused for its
  // length before any words, it is asked once more with half the turns.
  EngineReply AskTheEngine(const std::shared_ptr<const EngineSettings>& engine,
                           const std::string& message, const Conversation& conversation,
                           Language language, AnswerStream* stream,
                           const HttpAnswer::Headers& headers);

  // What is known of `engine`'s context length; learned anew for each engine.
  std::shared_ptr<EngineContext> ContextOf(const std::shared_ptr<const EngineSettings>& engine);

  std::vector<Topic> topics_;
  AnswererOptions options_;
  std::shared_ptr<ConversationStore> store_;
  std::shared_ptr<CurrentEngine> engine_;
  Mutex contextMutex_;
  std::shared_ptr<const EngineSettings> contextEngine_ QUIBO_GUARDED_BY(contextMutex_);
  std::shared_ptr<EngineContext> engineContext_ QUIBO_GUARDED_BY(contextMutex_);
};

}  // namespace quibo::robot
