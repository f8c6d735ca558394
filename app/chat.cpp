#include "app/chat.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>

#include "app/controls.h"
#include "app/reply_pieces.h"
#include "app/transcript_labels.h"
#include "base/marked_text.h"
#include "base/mutex.h"
#include "text/encodings.h"
#include "text/percent.h"
#include "text/primitives.h"
#include "web/cookie_store.h"
#include "web/failure_line.h"
#include "web/header_block.h"
#include "web/request_stop.h"
#include "web/web_request.h"

namespace quibo {
namespace {

// The send key: Enter (key code 13) without a modifier key.
constexpr int kKeyEnter = 13;
constexpr int kNoModifiers = 0;
constexpr int kSkinScheme = 2;

// The texts the window shows, held in GBK.
constexpr char kEmptyInputText[] =
    "\xCB\xB5\xB5\xE3\xCA\xB2\xC3\xB4\xB0\xC9\xA3\xA1";    // "说点什么吧！"
constexpr char kEmptyInputCaption[] = "\xCC\xE1\xCA\xBE";  // "提示"

// The header in which the robot names the engine that answers.
constexpr char kEngineHeader[] = "Quibo-Engine";
// More of it is no name a menu could show.
constexpr std::size_t kLongestEngineName = 300;

// How long a new conversation's line waits for the entries of the answers
// it stopped; their requests end at once, so this bounds only a stuck one.
constexpr std::chrono::seconds kStoppedEntriesWait{5};

// Counts one exchange in the busy picture's count for as long as it lives, so
// the picture goes when the last exchange ends, however that exchange ends.
class BusyPictureShown {
 public:
  BusyPictureShown() { ChangeBusyCount(Control::kBusyPicture, +1); }
  ~BusyPictureShown() { ChangeBusyCount(Control::kBusyPicture, -1); }
  BusyPictureShown(const BusyPictureShown&) = delete;
  BusyPictureShown& operator=(const BusyPictureShown&) = delete;
};

std::atomic<TranscriptWatcher> g_watcher = nullptr;
std::atomic<bool (*)()> g_maySend = nullptr;
std::atomic<bool (*)()> g_broughtBack = nullptr;
std::atomic<ReplyWatcher> g_replyWatcher = nullptr;
std::atomic<std::int64_t> g_exchanges = 0;  // exchanges of this run so far

void Watch(Speaker who, const Text& text, std::int64_t exchange, const Text& url) {
  if (const TranscriptWatcher watcher = g_watcher.load()) watcher(who, text, exchange, url);
}

// The exchanges whose answers are being written, in the order they started,
// each with the stop over its request; an exchange is here from its start
// until its answer's entry has joined the transcript and the watchers.
struct RunningExchanges {
  Mutex lock;
  std::uint64_t started QUIBO_GUARDED_BY(lock) = 0;
  std::map<std::uint64_t, RequestStop*> stops QUIBO_GUARDED_BY(lock);
  std::condition_variable ended;
};

RunningExchanges& Running() {
  static RunningExchanges running;
  return running;
}

// One exchange's place among the running ones, for its lifetime.
class RunningExchange {
 public:
  explicit RunningExchange(RequestStop& stop) {
    MutexLock guard(Running().lock);
    number_ = ++Running().started;
    Running().stops.emplace(number_, &stop);
  }
  ~RunningExchange() {
    MutexLock guard(Running().lock);
    Running().stops.erase(number_);
    Running().ended.notify_all();
  }
  RunningExchange(const RunningExchange&) = delete;
  RunningExchange& operator=(const RunningExchange&) = delete;

 private:
  std::uint64_t number_ = 0;
};

// Stops every running exchange's request; returns the number of the last
// exchange that had started (0: none ever).
std::uint64_t StopRunningExchanges() {
  MutexLock guard(Running().lock);
  for (const auto& [number, stop] : Running().stops) stop->Stop();
  return Running().started;
}

// Waits, at most `bound`, until no exchange up to number `last` is running.
void AwaitExchangesUpTo(std::uint64_t last, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock guard(Running().lock);
  while (!Running().stops.empty() && Running().stops.begin()->first <= last) {
    if (Running().ended.wait_until(guard.native(), deadline) == std::cv_status::timeout) return;
  }
}

struct EngineNamed {
  Mutex lock;
  Text name QUIBO_GUARDED_BY(lock);
};

EngineNamed& LastEngineNamed() {
  static EngineNamed named;
  return named;
}

// Keeps what a reply's header block says of the engine, when it says it:
// one line, no control bytes, bounded.
void NoteEngine(const Text& rawHeaders) {
  std::optional<Text> said;
  ForEachValueNamed(rawHeaders, kEngineHeader, [&said](std::string_view value) {
    Text name;
    for (const char c : value.substr(0, kLongestEngineName)) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
    }
    said = std::move(name);
  });
  if (!said || said->empty()) return;
  MutexLock guard(LastEngineNamed().lock);
  LastEngineNamed().name = std::move(*said);
}

// Set at start-up, read by every exchange's worker.
struct ChosenUrl {
  Mutex lock;
  Text url QUIBO_GUARDED_BY(lock);
  Text socket QUIBO_GUARDED_BY(lock);  // empty: TCP
};

ChosenUrl& Chosen() {
  static ChosenUrl chosen;
  return chosen;
}

// The robot's entry while a streamed answer arrives: it opens with the first
// piece that has text to show, where the transcript ends at that moment, and
// grows in place as the rest comes.
struct ShownAnswer {
  ReplyPieces pieces;
  bool opened = false;
  GrowingText growing = 0;
  Text text;  // every piece's text so far
};

void ShowPiece(ShownAnswer& shown, const Bytes& piece) {
  const Text text = TakeReplyPiece(shown.pieces, piece);
  if (text.empty()) return;
  shown.text += text;
  if (!shown.opened) {
    shown.opened = true;
    shown.growing = AppendGrowingText(Control::kTranscript, kRobotLabel + text);
  } else if (shown.growing != 0) {
    GrowText(Control::kTranscript, shown.growing, text);
  }
}

// The entry of the whole answer: appended as it always was when nothing of
// it showed before, else completed in place. Its bytes are the answer's
// either way, since the answer is read from the whole body.
void ShowWholeAnswer(const ShownAnswer& shown, const Text& answer) {
  const Text entry = TranscriptEntry(Speaker::kRobot, answer);
  if (shown.opened) {
    EndGrowingText(Control::kTranscript, shown.growing, entry);
  } else {
    AppendText(Control::kTranscript, entry);
  }
}

Text ChosenSocket() {
  MutexLock guard(Chosen().lock);
  return Chosen().socket;
}

// What came of posting one message.
struct Posted {
  Bytes reply;
  Text rawHeaders;       // of the last attempt
  bool stopped = false;  // the user stopped it before it was whole
};

// Whether the guard lets the message go now; a refusal leaves its line.
bool MaySendNow(const Text& url) {
  if (const auto maySend = g_maySend.load(); maySend != nullptr && !maySend()) {
    ReportFailure(url, QUIBO_TR_NOOP("quibo", "not sent: another user's program listens there"));
    return false;
  }
  return true;
}

// The request of one exchange, with the guard around it: not made when the
// service may not have the message, made once more when a service that did
// not answer at all has been brought back. The guard is asked before each
// attempt: whoever listens by the time of the second may not be whom the
// first went to. A stopped request is not made again.
Posted PostMessage(const Text& url, const Text& body, RequestStop& stop,
                   const std::function<void(const Bytes&)>& pieces) {
  Posted posted;
  if (!MaySendNow(url)) return posted;
  const Text socket = ChosenSocket();
  const Text* through = socket.empty() ? nullptr : &socket;
  const WebRequestIo io = {.unixSocket = through,
                           .rawHeaders = &posted.rawHeaders,
                           .bodyPieces = pieces,
                           .stop = &stop,
                           .stopped = &posted.stopped};
  posted.reply = WebRequest(url, WebMethod::kPost, body, io);
  // No response arrived: the header block is blank.
  const bool unanswered = posted.rawHeaders.find_first_not_of(' ') == Text::npos;
  if (const auto broughtBack = g_broughtBack.load();
      unanswered && !posted.stopped && broughtBack != nullptr && broughtBack()) {
    if (!MaySendNow(url)) return {};
    posted.reply = WebRequest(url, WebMethod::kPost, body, io);
  }
  return posted;
}

}  // namespace

void GuardService(ServiceGuard guard) {
  g_maySend = guard.maySend;
  g_broughtBack = guard.broughtBack;
}

void WatchTranscript(TranscriptWatcher watcher) {
  g_watcher = watcher;
}

void WatchReplies(ReplyWatcher watcher) {
  g_replyWatcher = watcher;
}

Text TranscriptEntry(Speaker who, const Text& text) {
  switch (who) {
    case Speaker::kUser:
      return JoinText(kUserLabel, text, "\r\n");
    case Speaker::kRobot:
      return JoinText(kRobotLabel, text, "\r\n");
    case Speaker::kStartOver:
      return JoinText("\r\n", text, "\r\n");
  }
  return {};
}

Text StoppedAnswer(const Text& shown) {
  const Text mark = Utf8ToGbk(InUsersWords(QUIBO_TR_NOOP("quibo", "[stopped]")));
  return shown.empty() ? mark : JoinText(shown, " ", mark);
}

Text NewConversationLine() {
  const Text dashes = "\xA1\xAA\xA1\xAA\xA1\xAA\xA1\xAA";  // "————" in GBK
  return JoinText(JoinText(dashes, " "),
                  Utf8ToGbk(InUsersWords(QUIBO_TR_NOOP("quibo", "new conversation"))),
                  JoinText(" ", dashes));
}

bool AnswersBeingWritten() {
  MutexLock guard(Running().lock);
  return !Running().stops.empty();
}

void OnStopRequested() {
  (void)StopRunningExchanges();
}

void OnStartOverRequested() {
  const std::uint64_t stopped = StopRunningExchanges();
  // Dropped now, so that a message sent at once already starts afresh.
  ClearCookieStore();
  // The line waits for the stopped answers' entries, which need the window's
  // thread to show: it goes below them, as the history has it.
  const bool started = StartThread([stopped] {
    AwaitExchangesUpTo(stopped, kStoppedEntriesWait);
    const Text line = NewConversationLine();
    AppendText(Control::kTranscript, TranscriptEntry(Speaker::kStartOver, line));
    Watch(Speaker::kStartOver, line, ++g_exchanges, ChatServiceUrl());
  });
  (void)started;  // without a thread the conversation is new all the same
}

Text AnsweringEngine() {
  MutexLock guard(LastEngineNamed().lock);
  return LastEngineNamed().name;
}

Text ChatServiceUrl() {
  {
    MutexLock guard(Chosen().lock);
    if (!Chosen().url.empty()) return Chosen().url;
  }
  return JoinText("http://", ChatServiceHost(), "/ajax.php");
}

void UseChatServiceUrl(const Text& url) {
  MutexLock guard(Chosen().lock);
  Chosen().url = url;
}

void UseChatServiceSocket(const Text& path) {
  MutexLock guard(Chosen().lock);
  Chosen().socket = path;
}

void OnWindowCreated() {
  EnableControlSkin(kSkinScheme);
  const WindowId window = WindowHandle(Control::kWindow);
  const WindowId label = WindowHandle(Control::kHotkeyLabel);
  RegisterHotkeyNotify(window, label, kNoModifiers, kKeyEnter);
}

void OnSendRequested() {
  // The message is taken here, on the UI thread and in order with the keys:
  // text typed after this Enter or click belongs to the next message, however
  // long the worker takes to start.
  const Text message = GetText(Control::kInputBox);
  if (message.empty()) {
    ShowMessageBox(kEmptyInputText, kEmptyInputCaption);
    return;
  }
  // When no thread can be created nothing has happened: the input box keeps
  // its text and the user may simply try again.
  if (StartThread([message] { RunChatExchange(message); })) {
    SetText(Control::kInputBox, Text());
  }
}

void RunChatExchange(const Text& message) {
  RequestStop stop;
  const RunningExchange running(stop);
  SetText(Control::kRelayBox, message);
  const BusyPictureShown busy;
  AppendText(Control::kTranscript, TranscriptEntry(Speaker::kUser, message));
  const std::int64_t exchange = ++g_exchanges;
  const Text url = ChatServiceUrl();
  Watch(Speaker::kUser, message, exchange, url);

  const Text body = JoinText("para=", PercentEncode(TrimSpaces(message), {.asUtf8 = true}));
  ShownAnswer shown;
  const Posted posted =
      PostMessage(url, body, stop, [&shown](const Bytes& piece) { ShowPiece(shown, piece); });
  NoteEngine(posted.rawHeaders);
  // A stopped answer keeps what showed of it, and says it was stopped; the
  // user, who stopped it, needs no call to come and read it.
  if (posted.stopped) {
    const Text answer = StoppedAnswer(shown.text);
    ShowWholeAnswer(shown, answer);
    Watch(Speaker::kRobot, answer, exchange, url);
    return;
  }
  const Text answer = PercentDecode(BytesToText(posted.reply), {.asUtf8 = true});

  ShowWholeAnswer(shown, answer);
  Watch(Speaker::kRobot, answer, exchange, url);
  if (const ReplyWatcher watcher = g_replyWatcher.load()) watcher(answer);
}

}  // namespace quibo
