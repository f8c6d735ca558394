// Streamed answers in the real window: the window in this process, the real
// quibo-robot, and an engine of the benchmark's own that writes its answer
// word by word on a fixed schedule (bench/paced_engine.h).
//
// - First words: 100 words over 5 s. The time from the send until the first
//   words show, against the time until the whole answer shows.
// - Pace: 2,000 words at 1,000 a second. The words shown a second (from the
//   first shown to the last) against the words written a second, and the UI
//   thread's longest stall meanwhile (bench/ui_stalls.h) against the same
//   window idle as long.
// Medians of 5 rounds of the first and 11 of the pace (a longest gap is at
// the mercy of the machine), on the X server of $DISPLAY.
//
//   stream_bench [--json=PATH] [--smoke]
#include <signal.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/display_text.h"
#include "app/testing/test_chat_service.h"
#include "app/transcript_labels.h"
#include "bench/paced_engine.h"
#include "bench/report.h"
#include "bench/robot_servers.h"
#include "bench/ui_stalls.h"
#include "bench/window_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int firstRounds;
  int paceRounds;
  int firstWords;                  // words of the first-words answer
  std::chrono::microseconds span;  // over which they are written
  int paceWords;                   // words of the pace answer, written 1 ms apart
};

// The moments the transcript changed, with its length then (characters).
struct Changes {
  std::vector<std::pair<Clock::time_point, int>> seen;
  // The first moment it held at least `length` characters.
  [[nodiscard]] std::optional<Clock::time_point> Reached(int length) const {
    for (const auto& [at, held] : seen) {
      if (held >= length) return at;
    }
    return std::nullopt;
  }
};

// One exchange of `message` in a transcript emptied first: the phase that
// runs it (until the answer is whole and the exchange over), and when the
// transcript changed meanwhile.
struct Exchange {
  Phase phase;
  Changes changes;
  Clock::time_point sent;
  int userEntry = 0;  // characters of the user's entry, label and breaks
};

Exchange RunExchange(ChatWindow& window, const Text& message, const Text& wholeAnswer) {
  auto* transcript = static_cast<QPlainTextEdit*>(window.Widget(Control::kTranscript));
  SetText(Control::kTranscript, Text());
  Exchange exchange;
  exchange.userEntry = int(ToDisplayText(TranscriptEntry(Speaker::kUser, message)).size());
  const int whole =
      exchange.userEntry + int(ToDisplayText(TranscriptEntry(Speaker::kRobot, wholeAnswer)).size());
  QTextDocument& document = *transcript->document();
  const QMetaObject::Connection watch = QObject::connect(
      &document, &QTextDocument::contentsChanged,
      [&] { exchange.changes.seen.emplace_back(Clock::now(), document.characterCount() - 1); });
  exchange.phase = RunPhase(
      [&] {
        exchange.sent = Clock::now();
        SetText(Control::kInputBox, message);
        OnSendRequested();
      },
      [&](qint64) { return window.BusyCount() == 0 && document.characterCount() - 1 >= whole; });
  QObject::disconnect(watch);
  return exchange;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Text Joined(const std::vector<std::string>& words) {
  Text joined;
  for (const std::string& word : words) joined += word;
  // The robot passes on no blank at the end of an answer.
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

struct StreamTimes {
  std::vector<double> firstMs, wholeMs, shownPace, writtenPace, stallMs, idleMs;
};

// One round of the first words; false when it could not be measured.
bool FirstWordsRound(ChatWindow& window, const std::vector<std::string>& words, StreamTimes& m) {
  const Exchange run = RunExchange(window, "first words", Joined(words));
  if (!ReportPhase("first words", run.phase)) return false;
  const int labelled = run.userEntry + int(ToDisplayText(kRobotLabel).size());
  const auto first = run.changes.Reached(labelled + 1);
  if (!first || run.changes.seen.empty()) return false;
  m.firstMs.push_back(Ms(*first - run.sent));
  m.wholeMs.push_back(Ms(run.changes.seen.back().first - run.sent));
  std::printf("  first words after %.1f ms, the whole answer after %.1f ms\n", m.firstMs.back(),
              m.wholeMs.back());
  return true;
}

// One round of the pace, and an idle phase as long, before it or after it
// by turns so that a drift in the machine's load falls on both alike;
// false when it could not be measured.
bool PaceRound(ChatWindow& window, const std::vector<std::string>& words, const PacedTimes& times,
               int round, StreamTimes& m) {
  // The idle phase before the first pace round lasts as long as the warm-up's.
  static qint64 lastLengthMs = 2200;
  const bool idleFirst = round % 2 == 1;
  auto idle = [&m](qint64 lengthMs) {
    const Phase phase = IdlePhase(lengthMs);
    ReportPhase("idle", phase);
    m.idleMs.push_back(phase.longestGapMs);
  };
  if (idleFirst) idle(lastLengthMs);
  const Exchange run = RunExchange(window, "pace", Joined(words));
  if (!ReportPhase("pace", run.phase)) return false;
  lastLengthMs = run.phase.lengthMs;
  if (!idleFirst) idle(run.phase.lengthMs);
  const int labelled = run.userEntry + int(ToDisplayText(kRobotLabel).size());
  const auto firstShown = run.changes.Reached(labelled + 1);
  const auto lastShown = run.changes.Reached(labelled + int(Joined(words).size()));
  if (!firstShown || !lastShown) return false;
  const double written = Ms(times.last.load() - times.first.load());
  const double shown = Ms(*lastShown - *firstShown);
  m.writtenPace.push_back((words.size() - 1) / written * 1000);
  m.shownPace.push_back((words.size() - 1) / shown * 1000);
  m.stallMs.push_back(run.phase.longestGapMs);
  std::printf("  written over %.0f ms, shown over %.0f ms\n", written, shown);
  return true;
}

std::vector<Row> Rows(const StreamTimes& m, const Settings& s) {
  const double first = Median(m.firstMs), whole = Median(m.wholeMs);
  const double shown = Median(m.shownPace), written = Median(m.writtenPace);
  const double stall = Median(m.stallMs), idle = Median(m.idleMs);
  const std::string pace = std::to_string(s.paceWords / 1000) + " s of 1,000 words a second";
  return {
      {"Streamed answer, first words shown, " + std::to_string(s.firstWords) + " words over 5 s",
       "ms", first, whole, "the whole answer shown", first / whole, 0.05, Better::kLower},
      {"Streamed answer, words shown a second, " + pace, "words/s", shown, written,
       "words written a second", shown / written, 0.95, Better::kHigher},
      {"UI longest stall, a streamed answer of " + pace, "ms", stall, idle, "same window idle",
       stall / idle, 1.5, Better::kLower},
  };
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo;
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const Settings settings{
      .firstRounds = smoke ? 1 : 5,
      .paceRounds = smoke ? 1 : 11,
      .firstWords = smoke ? 10 : 100,
      .span = smoke ? std::chrono::microseconds(500'000) : std::chrono::microseconds(5'000'000),
      .paceWords = smoke ? 100 : 2000};
  const std::vector<std::string> firstWords = NumberedWords(settings.firstWords);
  const std::vector<std::string> paceWords = NumberedWords(settings.paceWords);
  auto firstTimes = std::make_shared<PacedTimes>();
  auto paceTimes = std::make_shared<PacedTimes>();
  test::LoopbackServer engine([&](const std::string& request) {
    // The robot sends the conversation so far: the last message decides.
    const std::string body = test::RequestBody(request);
    const std::size_t pace = body.rfind("\"pace\""), first = body.rfind("\"first words\"");
    if (pace != std::string::npos && (first == std::string::npos || pace > first)) {
      return PacedAnswer(paceWords, std::chrono::milliseconds(1), paceTimes);
    }
    return PacedAnswer(firstWords, settings.span / settings.firstWords, firstTimes);
  });

  const test::TestFolder dir;
  const std::optional<RobotWithEngine> robot =
      StartRobotWithEngine(QUIBO_ROBOT_EXECUTABLE, engine.Url("/"), dir.Path());
  if (!robot) return 2;
  test::SetChatServiceHost("127.0.0.1:" + std::to_string(robot->port));

  setenv("QT_QPA_PLATFORM", "xcb", 0);
  QApplication app(argc, argv);
  ChatWindow window({.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
  CentreOnScreen(window);
  if (!ShowAndWaitUntilExposed(window)) return 2;

  StreamTimes measured;
  // One round of each first, unrecorded: it warms every path.
  StreamTimes warm;
  if (!FirstWordsRound(window, firstWords, warm) ||
      !PaceRound(window, paceWords, *paceTimes, 0, warm)) {
    return 2;
  }
  for (int round = 0; round < settings.firstRounds; ++round) {
    if (!FirstWordsRound(window, firstWords, measured)) return 2;
  }
  for (int round = 0; round < settings.paceRounds; ++round) {
    if (!PaceRound(window, paceWords, *paceTimes, round, measured)) return 2;
  }
  // The process ends without tearing the window down; the robot is a
  // process of its own and is stopped first, or it would outlive the run.
  (void)robot->process->Stop(std::chrono::seconds(10));
  if (smoke) std::_Exit(0);
  const int missed = Publish(Rows(measured, settings), JsonPathArgument(argc, argv));
  std::fflush(stdout);
  std::_Exit(missed == 0 ? 0 : 1);
}
