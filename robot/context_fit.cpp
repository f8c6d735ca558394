#include "robot/context_fit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quibo::robot {

size_t EstimatedTokens(std::string_view text) {
  // Eight bytes at a time: the estimate is made for every turn of every
  // message, and must cost little beside the request it shapes. Each byte's
  // high bit is added into its own lane of `lanes` (at most 255 words at a
  // time, so no lane overflows), then the lanes are summed.
  constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  size_t other = 0;
  size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t lanes = 0;
    const size_t end = std::min(text.size() - text.size() % 8, i + 8 * 255);
    for (; i < end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      lanes += (word >> 7) & kLowBits;
    }
    // Pairs of lanes into four 16-bit lanes (up to 510 each), whose sum a
    // multiplication gathers into the top 16 bits.
    const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    other += static_cast<size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < text.size(); ++i) other += static_cast<unsigned char>(text[i]) >> 7;
  const size_t ascii = text.size() - other;
  return (ascii * 2 + 4) / 5 + (other + 1) / 2;
}

ContextBudget BudgetFor(int contextTokens, size_t fixedTokens) {
  const size_t context = static_cast<size_t>(std::max(contextTokens, 1));
  ContextBudget budget;
  budget.answerTokens = static_cast<int>(std::clamp<size_t>(context / 4, 128, 1024));
  const size_t spare = context / 10;
  const size_t taken = fixedTokens + static_cast<size_t>(budget.answerTokens) + spare;
  budget.turnTokens = context > taken ? context - taken : 0;
  return budget;
}

size_t FirstTurnThatFits(const std::vector<Turn>& history, size_t turnTokens) {
  size_t first = history.size();
  size_t used = 0;
  while (first > 0) {
    const size_t more = EstimatedTokens(history[first - 1].text) + kTokensAroundMessage;
    if (used + more > turnTokens) break;
    used += more;
    --first;
  }
  // A reply without the message it answers would only puzzle the engine.
  while (first < history.size() && !history[first].fromUser) ++first;
  return first;
}

size_t TurnTokens(const std::vector<Turn>& history, size_t first) {
  size_t used = 0;
  for (size_t i = first; i < history.size(); ++i) {
    used += EstimatedTokens(history[i].text) + kTokensAroundMessage;
  }
  return used;
}

Fitting FitToContext(std::string_view prompt, const std::vector<Turn>& history,
                     std::string_view message, int contextTokens) {
  Fitting fitting;
  fitting.fixedTokens =
      EstimatedTokens(prompt) + EstimatedTokens(message) + 2 * kTokensAroundMessage;
  const ContextBudget budget = BudgetFor(contextTokens, fitting.fixedTokens);
  fitting.first = FirstTurnThatFits(history, budget.turnTokens);
  fitting.answerTokens = budget.answerTokens;
  return fitting;
}

std::vector<EngineMessage> EngineMessages(const std::string& prompt,
                                          const std::vector<Turn>& history, size_t first,
                                          const std::string& message) {
  std::vector<EngineMessage> messages;
  messages.reserve(history.size() - std::min(first, history.size()) + 2);
  messages.push_back({"system", prompt});
  for (size_t i = first; i < history.size(); ++i) {
    messages.push_back({history[i].fromUser ? "user" : "assistant", history[i].text});
  }
  messages.push_back({"user", message});
  return messages;
}

EngineContext::EngineContext(std::function<std::optional<int>()> ask, std::optional<int> configured)
    : ask_(std::move(ask)), configured_(configured) {}

namespace {
constexpr auto kAskAgainAfter = std::chrono::minutes(1);
}  // namespace

bool EngineContext::Settled() const {
  MutexLock lock(mutex_);
  return learned_ || (askedAt_ && Clock::now() - *askedAt_ < kAskAgainAfter);
}

int EngineContext::Tokens(bool mayAsk) {
  {
    MutexLock lock(mutex_);
    if (learned_) return Counted(*learned_);
    if (!mayAsk || (askedAt_ && Clock::now() - *askedAt_ < kAskAgainAfter)) {
      return Counted(configured_.value_or(kDefaultEngineContext));
    }
    askedAt_ = Clock::now();
  }
  // Asked outside the lock: another thread meanwhile uses what is known.
  const std::optional<int> told = ask_ ? ask_() : std::nullopt;
  MutexLock lock(mutex_);
  if (told) learned_ = told;
  return Counted(learned_.value_or(configured_.value_or(kDefaultEngineContext)));
}

int EngineContext::Counted(int tokens) const {
  return std::min(tokens, ceiling_);
}

void EngineContext::Forget(std::optional<int> told, size_t sentTokens) {
  MutexLock lock(mutex_);
  learned_ = told;
  if (!told) askedAt_.reset();
  const size_t below = std::min<size_t>(sentTokens, 1 << 30) * 9 / 10;
  ceiling_ = std::min(ceiling_, std::max(static_cast<int>(below), 256));
}

}  // namespace quibo::robot
