// Fitting a conversation to an engine's context: the system prompt goes
// whole, then the newest turns that fit beside it and the new message by a
// conservative estimate of their tokens, leaving room for the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "robot/conversation.h"
#include "robot/engine.h"

namespace quibo::robot {

// The context length assumed when neither the engine nor robot.conf tells
// it: small enough for llama.cpp's and Ollama's smallest defaults of old.
inline constexpr int kDefaultEngineContext = 2048;

// At most this many tokens are estimated for `text`: an ASCII byte as 2/5 of
// a token (English runs near 1/4), any other byte as 1/2 (a CJK character,
// three bytes, as 1.5 tokens where tokenizers give it one or two).
[[nodiscard]] size_t EstimatedTokens(std::string_view text);

// Tokens a chat template adds around each message, at most.
inline constexpr size_t kTokensAroundMessage = 8;

struct ContextBudget {
  int answerTokens = 0;   // asked for as max_tokens: room kept for the answer
  size_t turnTokens = 0;  // what the history may take beside the prompt and message
};

// For an engine with `contextTokens` of context, the prompt and message
// estimated at `fixedTokens`: the answer gets a quarter of the context
// (128 to 1024 tokens), a tenth more is kept spare, the history the rest.
[[nodiscard]] ContextBudget BudgetFor(int contextTokens, size_t fixedTokens);

// The index of the oldest turn of `history` to send: the newest turns whose
// estimate fits in `turnTokens`, beginning with a message of the user's.
[[nodiscard]] size_t FirstTurnThatFits(const std::vector<Turn>& history, size_t turnTokens);

// The estimate of what `history` from `first` on takes.
[[nodiscard]] size_t TurnTokens(const std::vector<Turn>& history, size_t first);

// How one message goes to an engine with `contextTokens` of context.
struct Fitting {
  size_t fixedTokens = 0;  // the estimate for the prompt and the message
  size_t first = 0;        // the oldest turn of the history that goes along
  int answerTokens = 0;    // max_tokens
  // The estimate for all that goes.
  [[nodiscard]] size_t SentTokens(const std::vector<Turn>& history) const {
    return fixedTokens + TurnTokens(history, first);
  }
};
[[nodiscard]] Fitting FitToContext(std::string_view prompt, const std::vector<Turn>& history,
                                   std::string_view message, int contextTokens);

// The messages for the engine: `prompt` as the system's, the history from
// `first` on, and `message` as the user's.
[[nodiscard]] std::vector<EngineMessage> EngineMessages(const std::string& prompt,
                                                        const std::vector<Turn>& history,
                                                        size_t first, const std::string& message);

// An engine's context length, learned once and shared by the threads that
// ask it: what the engine says (`ask`), else `configured`, else the
// default. The engine is asked only when a conversation would not fit what
// is assumed, so short conversations cost no extra request. Learned again
// after Forget (the engine said it did not fit), and a minute after the
// engine could not say. A refusal also shows that the engine's context is
// smaller than the request it refused (whose estimate is at least its
// tokens): from then on no more than nine tenths of that is counted on,
// whatever the engine says, so an engine that claims more than it has, or
// whose tokenizer outruns the estimate, is not refused again and again.
class EngineContext {
 public:
  using Clock = std::chrono::steady_clock;
  EngineContext(std::function<std::optional<int>()> ask, std::optional<int> configured);

  // The length to count on; `mayAsk`: asking the engine when it has not
  // been asked yet (or not for a minute after it could not say).
  [[nodiscard]] int Tokens(bool mayAsk);
  // Whether the engine's own word is known, or was asked for in vain within
  // the minute: asking again would tell nothing new.
  [[nodiscard]] bool Settled() const;
  // The engine refused a request estimated at `sentTokens` for its length;
  // `told` is the length its error named, when it did.
  void Forget(std::optional<int> told, size_t sentTokens);

 private:
  [[nodiscard]] int Counted(int tokens) const QUIBO_REQUIRES(mutex_);

  std::function<std::optional<int>()> ask_;
  std::optional<int> configured_;
  mutable Mutex mutex_;
  std::optional<int> learned_ QUIBO_GUARDED_BY(mutex_);
  std::optional<Clock::time_point> askedAt_ QUIBO_GUARDED_BY(mutex_);
  int ceiling_ QUIBO_GUARDED_BY(mutex_) = 1 << 30;  // the most counted on
};

}  // namespace quibo::robot
