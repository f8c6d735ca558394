#include "app/chat.h"

#include <atomic>

#include "app/controls.h"
#include "app/reply_pieces.h"
#include "app/transcript_labels.h"
#include "base/marked_text.h"
#include "base/mutex.h"
#include "text/percent.h"
#include "text/primitives.h"
#include "web/failure_line.h"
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
};

void ShowPiece(ShownAnswer& shown, const Bytes& piece) {
  const Text text = TakeReplyPiece(shown.pieces, piece);
  if (text.empty()) return;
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
// first went to.
Bytes PostMessage(const Text& url, const Text& body,
                  const std::function<void(const Bytes&)>& pieces) {
  if (!MaySendNow(url)) return {};
  const Text socket = ChosenSocket();
  const Text* through = socket.empty() ? nullptr : &socket;
  Text rawHeaders;
  Bytes reply =
      WebRequest(url, WebMethod::kPost, body,
                 {.unixSocket = through, .rawHeaders = &rawHeaders, .bodyPieces = pieces});
  // No response arrived: the header block is blank.
  const bool unanswered = rawHeaders.find_first_not_of(' ') == Text::npos;
  if (const auto broughtBack = g_broughtBack.load();
      unanswered && broughtBack != nullptr && broughtBack()) {
    if (!MaySendNow(url)) return {};
    reply = WebRequest(url, WebMethod::kPost, body, {.unixSocket = through, .bodyPieces = pieces});
  }
  return reply;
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
  return JoinText(who == Speaker::kUser ? kUserLabel : kRobotLabel, text, "\r\n");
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
  SetText(Control::kRelayBox, message);
  const BusyPictureShown busy;
  AppendText(Control::kTranscript, TranscriptEntry(Speaker::kUser, message));
  const std::int64_t exchange = ++g_exchanges;
  const Text url = ChatServiceUrl();
  Watch(Speaker::kUser, message, exchange, url);

  const Text body = JoinText("para=", PercentEncode(TrimSpaces(message), {.asUtf8 = true}));
  ShownAnswer shown;
  const Bytes reply =
      PostMessage(url, body, [&shown](const Bytes& piece) { ShowPiece(shown, piece); });
  const Text answer = PercentDecode(BytesToText(reply), {.asUtf8 = true});

  ShowWholeAnswer(shown, answer);
  Watch(Speaker::kRobot, answer, exchange, url);
  if (const ReplyWatcher watcher = g_replyWatcher.load()) watcher(answer);
}

}  // namespace quibo
