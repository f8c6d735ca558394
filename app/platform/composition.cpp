#include "app/platform/composition.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "app/platform/x11_keys.h"

namespace quibo {
namespace {

// How long an input method may take to answer the Enter handed to it.
constexpr int kPatienceMs = 1000;

std::uint32_t g_lastInputTime = 0;

class InputTimes : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = event->response_type & 0x7F;
    // Key and button events share their layout up to the time.
    if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
      g_lastInputTime = static_cast<const xcb_key_press_event_t*>(message)->time;
    }
    return false;
  }
};

xcb_connection_t* XConnection() {
  auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The sends waiting for the input method's answer. UI thread only.
struct Waiting {
  std::deque<std::function<void()>> sends;
  bool handedOver = false;  // an Enter is with the input method
  bool runPosted = false;   // the sends are about to run
  // The X time the Enter handed over carries, kept after the input method's
  // commit in case it lets the key through as well; 0 when none.
  std::uint32_t handedTime = 0;
  QTimer* patience = nullptr;
  QPointer<QObject> watch;  // the CommitWatch of the box last handed over for
};

Waiting& TheWaiting() {
  static Waiting waiting;
  return waiting;
}

void RunSends() {
  Waiting& waiting = TheWaiting();
  waiting.runPosted = false;
  std::deque<std::function<void()>> sends = std::exchange(waiting.sends, {});
  for (const std::function<void()>& send : sends) send();
}

// The input method has answered the Enter (or was given up on): the sends
// run from the event loop, after the commit that may be on its way to the
// box has been applied.
void Answered() {
  Waiting& waiting = TheWaiting();
  if (!waiting.handedOver) return;
  waiting.handedOver = false;
  if (waiting.patience != nullptr) waiting.patience->stop();
  waiting.runPosted = true;
  QMetaObject::invokeMethod(qApp, &RunSends, Qt::QueuedConnection);
}

// Sees the input method's commit arrive in the box while an Enter is with it.
class CommitWatch : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::InputMethod && TheWaiting().handedOver &&
        !static_cast<QInputMethodEvent*>(event)->commitString().isEmpty()) {
      Answered();
    }
    return false;
  }
};

// A press and a release of Return sent to `window`, so that Qt hands them to
// the input method as it does a typed key, after every key before them.
bool HandEnterOver(xcb_window_t window) {
  xcb_connection_t* connection = XConnection();
  if (connection == nullptr) return false;
  const std::vector<xcb_keycode_t> keycodes = x11::KeycodesFor(connection, x11::kKeysymReturn);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (keycodes.empty() || screen == nullptr) return false;
  for (std::uint8_t type : {std::uint8_t{XCB_KEY_PRESS}, std::uint8_t{XCB_KEY_RELEASE}}) {
    xcb_key_press_event_t key{};
    key.response_type = type;
    key.detail = keycodes.front();
    key.time = g_lastInputTime;
    key.root = screen->root;
    key.event = window;
    key.child = XCB_NONE;
    key.same_screen = 1;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&key));
  }
  xcb_flush(connection);
  return true;
}

// A key sent without a time (before any input reached the program) would
// tell the window manager that the window never had the user's attention.
bool CanHandOver(const QPlainTextEdit& box) {
  const QWidget* window = box.window();
  return XConnection() != nullptr && g_lastInputTime != 0 && box.hasFocus() &&
         window->windowHandle() != nullptr &&
         QGuiApplication::focusWindow() == window->windowHandle();
}

}  // namespace

void SendAfterInputMethod(QPlainTextEdit& box, std::function<void()> send) {
  Waiting& waiting = TheWaiting();
  waiting.sends.push_back(std::move(send));
  if (waiting.handedOver || waiting.runPosted) return;
  if (!CanHandOver(box)) {
    RunSends();
    return;
  }
  if (waiting.watch == nullptr || waiting.watch->parent() != &box) {
    waiting.watch = new CommitWatch(&box);
    box.installEventFilter(waiting.watch);
  }
  if (waiting.patience == nullptr) {
    waiting.patience = new QTimer(qApp);
    waiting.patience->setSingleShot(true);
    QObject::connect(waiting.patience, &QTimer::timeout, &Answered);
  }
  waiting.handedOver = true;
  waiting.handedTime = g_lastInputTime;
  if (!HandEnterOver(static_cast<xcb_window_t>(box.window()->winId()))) {
    waiting.handedOver = false;
    RunSends();
    return;
  }
  waiting.patience->start(kPatienceMs);
}

bool TakeEnterGivenToInputMethod(const QKeyEvent& key) {
  Waiting& waiting = TheWaiting();
  if (key.type() != QEvent::KeyPress || key.key() != Qt::Key_Return) return false;
  if (waiting.handedOver) {
    // The input method answers in order: the first Enter back is ours.
    waiting.handedTime = 0;
    Answered();
    return true;
  }
  // Committed and let through as well: the key still sends nothing more.
  const bool ours = waiting.handedTime != 0 && key.timestamp() == waiting.handedTime;
  if (ours) waiting.handedTime = 0;
  return ours;
}

bool HasOpenComposition(const QPlainTextEdit& box) {
  const QTextLayout* layout = box.textCursor().block().layout();
  return layout != nullptr && !layout->preeditAreaText().isEmpty();
}

void WatchInputTimes() {
  static bool watching = false;
  if (std::exchange(watching, true) || XConnection() == nullptr) return;
  static InputTimes* const filter = new InputTimes();  // for the life of the process
  QCoreApplication::instance()->installNativeEventFilter(filter);
}

}  // namespace quibo
