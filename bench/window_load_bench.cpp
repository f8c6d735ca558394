// Responsiveness under load: the UI thread's longest stall, as the longest
// gap between the ticks of a 5 ms timer, while 200 exchanges are in flight
// against a chat service that answers each after 2 s and the transcript holds
// 100k entries, against the same window idle with the same timer.
//
// One run on the X server of $DISPLAY: an unrecorded load round (it warms
// every path and gives the round's length), then idle, load, idle, load, ...
// idle, each idle as long as the load round before it; the row compares the
// median of the load rounds' longest gaps with the median of the idle ones'.
// Every load round is run twice, without and with the history storing each
// entry (in a scratch file), the two in alternating order from round to
// round, and a second row compares the 99th percentile of every gap between
// ticks of the rounds of each kind. 15 load rounds, 3 of long replies.
//
// Then long replies: the longest gap while one 1 MB reply is appended, for
// each shape that once froze the window (one line without spaces, Chinese
// without punctuation, short lines), against the gap for a 1 KB reply in the
// same window; each reply must end the transcript whole.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/chat.h"
#include "app/chat_history.h"
#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/testing/chat_server.h"
#include "app/testing/history_files.h"
#include "app/testing/test_chat_service.h"
#include "app/transcript_labels.h"
#include "bench/report.h"
#include "bench/ui_stalls.h"
#include "bench/window_support.h"
#include "tests/support/loopback_server.h"
#include "text/percent.h"

namespace quibo::bench {
namespace {

// A 1 MB reply may stall the UI thread this many times a 1 KB reply's stall.
constexpr double kReplyBudget = 20;

// Fires `count` exchanges as a user would, one send after the other: each
// puts a message in the input box and asks for a send; the next follows
// once the exchange has taken its message from the box.
class Sender : public QObject {
 public:
  Sender(ChatWindow& window, long count, long firstMessage)
      : input_(*static_cast<QPlainTextEdit*>(window.Widget(Control::kInputBox))),
        next_(firstMessage),
        end_(firstMessage + count) {
    connect(&input_, &QPlainTextEdit::textChanged, this, [this] {
      if (input_.document()->isEmpty() && next_ < end_) {
        QTimer::singleShot(0, this, [this] { SendNext(); });
      }
    });
  }
  void SendNext() {
    if (next_ >= end_ || !input_.document()->isEmpty()) return;
    SetText(Control::kInputBox, ExchangeMessage(next_++));
    OnSendRequested();
  }
  [[nodiscard]] bool AllSent() const { return next_ >= end_; }

 private:
  QPlainTextEdit& input_;  // the window's input box
  long next_;
  long end_;
};

// The replies of the stall rows, in GBK: a shape the window must show
// without freezing, at about `bytes` bytes.
struct ReplyShape {
  const char* name;
  Text text;
};

std::vector<ReplyShape> ReplyShapes(std::size_t bytes) {
  Text oneLine;
  for (std::size_t i = 0; i < bytes; ++i) oneLine += static_cast<char>('a' + i % 26);
  Text lines;
  for (long n = 0; lines.size() < bytes; ++n) lines += "line " + std::to_string(n) + " of it\r\n";
  return {{"one line, no spaces", oneLine},
          {"Chinese, no punctuation", ChineseRun(bytes)},
          {"short lines", lines}};
}

// A chat service that answers "reply-<n>" with the n-th of `replies`,
// percent-encoded UTF-8 as the real service sends it.
class ReplyService {
 public:
  explicit ReplyService(const std::vector<Text>& replies)
      : server_([this](const std::string& request) {
          const std::string body = test::RequestBody(request);
          for (std::size_t n = 0; n < encoded_.size(); ++n) {
            if (body == "para=" + PercentEncode(Message(n))) {
              answered_.fetch_add(1);
              return test::OkReply(encoded_[n]);
            }
          }
          return test::OkReply("");
        }) {
    for (const Text& reply : replies) encoded_.push_back(PercentEncode(reply, {.asUtf8 = true}));
  }
  // The request body that asks for the n-th reply.
  static std::string Message(std::size_t n) { return "reply-" + std::to_string(n); }
  [[nodiscard]] std::string HostAndPort() const { return server_.HostAndPort(); }
  [[nodiscard]] long Answered() const { return answered_.load(); }

 private:
  std::vector<std::string> encoded_;
  std::atomic<long> answered_{0};
  test::LoopbackServer server_;
};

// The run's sizes: the full run's, from the arguments, or the smoke run's.
struct LoadSettings {
  bool smoke = false;
  long exchanges = 0;
  long entries = 0;
  std::chrono::milliseconds delay{0};
  // A single longest gap is at the mercy of the machine, so rounds are
  // repeated and the medians compared. Load rounds are more: with 3 the two
  // history medians differed by up to a quarter from run to run on one
  // machine and build, and with 9 by up to a tenth, twice the history row's
  // budget.
  long loadRounds = 0;
  long rounds = 0;  // rounds of long replies
};

LoadSettings ReadLoadSettings(int argc, char** argv) {
  const bool smoke = SmokeRun(argc, argv);
  return {
      .smoke = smoke,
      .exchanges = smoke ? 2 : LongArgument(argc, argv, "exchanges", 200),
      .entries = smoke ? 100 : LongArgument(argc, argv, "entries", 100'000),
      .delay = std::chrono::milliseconds(smoke ? 100 : LongArgument(argc, argv, "delay-ms", 2000)),
      .loadRounds = smoke ? 1 : LongArgument(argc, argv, "load-rounds", 15),
      .rounds = smoke ? 1 : LongArgument(argc, argv, "rounds", 3)};
}

void FillTranscript(long entries) {
  for (long n = 0; n < entries; ++n) {
    AppendText(Control::kTranscript, ChatEntry(n));
    if ((n + 1) % 500 == 0) QCoreApplication::processEvents();
  }
  SettleEvents();
}

// Rounds of load: each from the first send until every reply is in the
// transcript. The busy count returns to 0 only after each exchange's reply
// has been appended, and every exchange has raised it before its request.
class LoadRounds {
 public:
  LoadRounds(ChatWindow& window, const std::atomic<long>& answered, long exchanges)
      : window_(window), answered_(answered), exchanges_(exchanges) {}

  Phase Run() {
    const long target = answered_.load() + exchanges_;
    Sender sender(window_, exchanges_, messages_);
    messages_ += exchanges_;
    peakInFlight_ = 0;
    return RunPhase([&] { sender.SendNext(); },
                    [&](qint64) {
                      peakInFlight_ = std::max(peakInFlight_, window_.BusyCount());
                      return sender.AllSent() && answered_.load() >= target &&
                             window_.BusyCount() == 0;
                    });
  }

  // The most exchanges seen in flight at once during the last round.
  [[nodiscard]] int PeakInFlight() const { return peakInFlight_; }

 private:
  ChatWindow& window_;
  const std::atomic<long>& answered_;
  long exchanges_;
  long messages_ = 0;  // messages sent so far, which numbers the next
  int peakInFlight_ = 0;
};

// The longest gaps of the load rounds, with and without the history
// storing each entry, and of the idle phases between them; and every gap of
// the load rounds of each kind, pooled.
struct LoadGaps {
  std::vector<double> load, storing, idle;
  std::vector<double> allLoad, allStoring;
};

// A warm-up load round, then idle, load, idle, ... each idle as long as the
// load round before it, every load round once without and once with the
// history stored in `scratch`. Nothing when a round fails.
std::optional<LoadGaps> MeasureLoadRounds(LoadRounds& rounds, const LoadSettings& settings,
                                          TestFolder& scratch) {
  const Phase warm = rounds.Run();
  if (!ReportPhase("warm-up load", warm)) return std::nullopt;
  LoadGaps gaps;
  const Phase firstIdle = IdlePhase(warm.lengthMs);
  ReportPhase("idle", firstIdle);
  gaps.idle.push_back(firstIdle.longestGapMs);
  for (long round = 0; round < settings.loadRounds; ++round) {
    // Which goes first alternates, so neither is always the one after the other.
    const bool storingFirst = round % 2 == 1;
    for (const bool storing : {storingFirst, !storingFirst}) {
      StartChatHistory({.path = scratch.Path("history.sqlite3"), .store = storing});
      const Phase loaded = rounds.Run();
      if (!ReportPhase(storing ? "load+history" : "load", loaded)) return std::nullopt;
      // The row speaks of all of them in flight together; a machine too busy
      // to start them within the service's delay has not measured that.
      if (rounds.PeakInFlight() < settings.exchanges) {
        std::printf("only %d of %ld exchanges were in flight at once\n", rounds.PeakInFlight(),
                    settings.exchanges);
        return std::nullopt;
      }
      (storing ? gaps.storing : gaps.load).push_back(loaded.longestGapMs);
      std::vector<double>& all = storing ? gaps.allStoring : gaps.allLoad;
      all.insert(all.end(), loaded.gapsMs.begin(), loaded.gapsMs.end());
      const Phase quiet = IdlePhase(loaded.lengthMs);
      ReportPhase("idle", quiet);
      gaps.idle.push_back(quiet.longestGapMs);
    }
  }
  return gaps;
}

// The replies of the long-reply rounds: a 1 KB reply first, then one of each
// shape at 1 MB (16 KB in a smoke run).
struct LongReplies {
  std::vector<ReplyShape> shapes;
  std::vector<Text> replies;  // the 1 KB reply, then each shape's text
};

LongReplies MakeLongReplies(bool smoke) {
  LongReplies made{.shapes = ReplyShapes(smoke ? 16 * 1024 : 1024 * 1024),
                   .replies = {ReplyShapes(1024)[0].text}};
  for (const ReplyShape& shape : made.shapes) made.replies.push_back(shape.text);
  return made;
}

// Whether the transcript ends with `reply`'s entry as it came.
bool TranscriptEndsWith(const Text& reply) {
  const Text shown = GetText(Control::kTranscript);
  const Text entry = Text(kRobotLabel).append(reply).append("\r\n");
  return shown.size() >= entry.size() &&
         shown.compare(shown.size() - entry.size(), entry.size(), entry) == 0;
}

// The longest stall while each reply of `made` is appended, over `rounds`
// rounds, from `service`; nothing stored. Per reply, the gaps of its rounds.
std::optional<std::vector<std::vector<double>>> MeasureLongReplies(ChatWindow& window,
                                                                   ReplyService& service,
                                                                   const LongReplies& made,
                                                                   long rounds) {
  std::vector<std::vector<double>> gaps(made.replies.size());
  for (long round = 0; round < rounds; ++round) {
    for (std::size_t n = 0; n < made.replies.size(); ++n) {
      const long target = service.Answered() + 1;
      const Phase phase = RunPhase(
          [&] {
            SetText(Control::kInputBox, ReplyService::Message(n));
            OnSendRequested();
          },
          [&](qint64) { return service.Answered() >= target && window.BusyCount() == 0; });
      const std::string name = n == 0 ? std::string("1 KB reply") : made.shapes[n - 1].name;
      if (!ReportPhase(name.c_str(), phase)) return std::nullopt;
      if (!TranscriptEndsWith(made.replies[n])) {
        std::printf("the transcript does not end with the %s\n", name.c_str());
        return std::nullopt;
      }
      gaps[n].push_back(phase.longestGapMs);
    }
  }
  return gaps;
}

std::vector<Row> StallRows(const LoadGaps& load, const LongReplies& made,
                           const std::vector<std::vector<double>>& replyGaps) {
  const double loadGap = Median(load.load), idleGap = Median(load.idle);
  std::vector<Row> rows;
  rows.push_back({"UI longest stall, 200 exchanges, 100k entries", "ms", loadGap, idleGap,
                  "same window idle", idleGap > 0 ? loadGap / idleGap : 0, 1.5, Better::kLower});
  const double smallReply = Median(replyGaps[0]);
  for (std::size_t n = 1; n < made.replies.size(); ++n) {
    const double gap = Median(replyGaps[n]);
    rows.push_back({std::string("UI longest stall, 1 MB reply: ") + made.shapes[n - 1].name, "ms",
                    gap, smallReply, "1 KB reply", smallReply > 0 ? gap / smallReply : 0,
                    kReplyBudget, Better::kLower});
  }
  // The history's cost is a few milliseconds here and there; a single
  // longest gap of each round measures the machine's noise more than that,
  // the 99th percentile of every gap of every round does not.
  const double storingGap = Percentile(load.allStoring, 0.99);
  const double plainGap = Percentile(load.allLoad, 0.99);
  rows.push_back({"UI 99th-percentile gap, the same load with every entry stored", "ms", storingGap,
                  plainGap, "the same load without history",
                  plainGap > 0 ? storingGap / plainGap : 0, 1.05, Better::kLower});
  return rows;
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo;
  using namespace quibo::bench;
  const LoadSettings settings = ReadLoadSettings(argc, argv);

  // The slow chat service: every request is answered after the delay, each
  // on its own connection thread, so all of them wait at once.
  std::atomic<long> answered{0};
  test::LoopbackServer server([&](const std::string& request) {
    std::this_thread::sleep_for(settings.delay);
    answered.fetch_add(1);
    return test::EchoMessage(test::RequestBody(request));
  });
  test::SetChatServiceHost(server.HostAndPort());

  setenv("QT_QPA_PLATFORM", "xcb", 0);
  QApplication app(argc, argv);
  ChatWindow window({.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
  CentreOnScreen(window);
  if (!ShowAndWaitUntilExposed(window)) return 2;
  FillTranscript(settings.entries);

  TestFolder scratch;
  LoadRounds rounds(window, answered, settings.exchanges);
  const std::optional<LoadGaps> load = MeasureLoadRounds(rounds, settings, scratch);
  if (!load) return 2;

  StartChatHistory({.path = scratch.Path("history.sqlite3"), .store = false});
  const LongReplies made = MakeLongReplies(settings.smoke);
  ReplyService service(made.replies);
  test::SetChatServiceHost(service.HostAndPort());
  const auto replyGaps = MeasureLongReplies(window, service, made, settings.rounds);
  if (!replyGaps) return 2;
  if (settings.smoke) std::_Exit(0);

  const int missed = Publish(StallRows(*load, made, *replyGaps), JsonPathArgument(argc, argv));
  // The window and the servers are not torn down: nothing is left in flight,
  // and the end of the process is all that is needed.
  std::fflush(stdout);
  std::_Exit(missed == 0 ? 0 : 1);
}
