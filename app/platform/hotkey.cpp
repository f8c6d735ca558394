// RegisterHotkeyNotify on X11: a passive grab of the key on the root window
// of Qt's own xcb connection, and a native event filter that turns the
// grabbed presses into notifications of the target control.
#include "app/platform/hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/composition.h"
#include "app/platform/message_box.h"
#include "app/platform/translations.h"
#include "app/platform/ui_thread.h"
#include "app/platform/x11_keys.h"
#include "text/ascii.h"

namespace quibo {
namespace {

// Modifier flags of RegisterHotkeyNotify, as the callers know them.
constexpr int kModifierAlt = 0x1;
constexpr int kModifierControl = 0x2;
constexpr int kModifierShift = 0x4;
constexpr int kModifierWin = 0x8;
constexpr int kFirstHotkeyId = 33000;

struct Hotkey {
  int id;
  std::vector<x11::KeyGrab> grabs;
  std::uint16_t modifiers;  // X modifier bits that must be down, locks aside
  bool windowFirst;         // Enter: a press in the chat window is the window's key
};

class HotkeyFilter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override;
};

// A press of a hotkey, raised from the event loop but not yet notified.
struct PendingHotkey {
  int id;
  std::uint32_t time;  // the X server's time of the press; 0 when unknown
};

// Notifies the pending hotkeys before the first key pressed after them
// reaches a widget. Qt hands the keys of one batch of X events to the
// widgets before it runs anything posted meanwhile, so without this the keys
// typed after Enter, while the window was busy, would join the text that
// Enter sends.
class KeysAfterHotkeys : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Enter in window mode: a press of Return or the keypad's Enter with no
// modifier, in the input box, is delivered as the hotkey's press would be.
// Shift+Enter and the rest go on to the box.
class EnterInBox : public QObject {
 public:
  EnterInBox(QObject* box, int id) : QObject(box), id_(id) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    if (TakeEnterGivenToInputMethod(*key)) return true;
    DeliverHotkey(id_, static_cast<std::uint32_t>(key->timestamp()));
    return true;
  }
  [[nodiscard]] int Id() const { return id_; }

 private:
  int id_;
};

// The desktop-wide Enter while the chat window has the X input focus: the
// grabbed press is handed to Qt as the window's own key, so that it reaches
// the input method first and comes after every key typed before it, as in
// window mode. A plain Enter that the input method lets through, in any
// control of the window, is then the send key.
class EnterInWindow : public QObject {
 public:
  explicit EnterInWindow(int id) : id_(id) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    const auto* widget = qobject_cast<QWidget*>(watched);
    ChatWindow* window = CurrentChatWindow();
    if (widget == nullptr || window == nullptr || widget->window() != window) return false;
    if (TakeEnterGivenToInputMethod(*key)) return true;
    DeliverHotkey(id_, static_cast<std::uint32_t>(key->timestamp()));
    return true;
  }
  void SetId(int id) { id_ = id; }

 private:
  int id_;
};

std::atomic<bool> g_enterInWindow = false;
SendKey g_sendKey;  // set before the window exists, read on the UI thread
std::atomic<bool> g_enterFromPortal = false;

// The program's hotkeys: a counter of ids given out, one notification
// target for all, and the grabs that make up each registration. UI thread
// only.
struct Hotkeys {
  int counter = 0;
  int lastId = 0;
  WindowId target = 0;
  xcb_window_t root = 0;
  std::uint16_t numLock = 0;
  std::vector<Hotkey> registered;
  std::unique_ptr<HotkeyFilter> filter;
  std::deque<PendingHotkey> pending;  // in the order of their presses
  std::unique_ptr<KeysAfterHotkeys> laterKeys;
  std::unique_ptr<EnterInWindow> enterInWindow;
  int portalId = 0;  // Enter, delivered by the desktop's portal
  // The program's window that has the X input focus (0: none), followed in
  // the X event stream itself, so that each grabbed press is judged by where
  // the focus was when it was pressed, not by a later view of it.
  xcb_window_t focused = 0;
};

Hotkeys& TheHotkeys() {
  static Hotkeys hotkeys;
  return hotkeys;
}

xcb_connection_t* QtConnection() {
  auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

std::uint16_t XModifiers(int modifiers) {
  std::uint16_t bits = 0;
  if (modifiers & kModifierAlt) bits |= XCB_MOD_MASK_1;
  if (modifiers & kModifierControl) bits |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kModifierShift) bits |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kModifierWin) bits |= XCB_MOD_MASK_4;
  return bits;
}

static_assert(kSendKeyAlt == kModifierAlt && kSendKeyControl == kModifierControl &&
              kSendKeyShift == kModifierShift && kSendKeyLogo == kModifierWin);

// The keysyms of the send key; Return stands for the keypad's Enter as well.
std::vector<xcb_keysym_t> SendKeyKeysyms() {
  if (g_sendKey.keysym == x11::kKeysymReturn) return {x11::kKeysymReturn, x11::kKeysymKeypadEnter};
  return {g_sendKey.keysym};
}

// The keysyms a virtual-key code stands for; Enter is both Return and the
// keypad's Enter. Empty for keys this program has no use for.
std::vector<xcb_keysym_t> KeysymsOf(int key) {
  if (key == 13) return {x11::kKeysymReturn, x11::kKeysymKeypadEnter};
  if (key == 27) return {x11::kKeysymEscape};
  if ((key >= '0' && key <= '9')) return {static_cast<xcb_keysym_t>(key)};
  // A letter's keysym is its lower case.
  if (key >= 'A' && key <= 'Z')
    return {static_cast<xcb_keysym_t>(AsciiToLower(static_cast<char>(key)))};
  if (key >= 0x70 && key <= 0x87) return {static_cast<xcb_keysym_t>(0xFFBE + (key - 0x70))};
  return {};
}

// Focus changes that a grab makes (ours included, for the length of a
// grabbed press) and the pointer's own focus leave the input focus where it is.
void FollowFocus(std::uint8_t type, const xcb_focus_in_event_t& focus) {
  if (focus.mode == XCB_NOTIFY_MODE_GRAB || focus.mode == XCB_NOTIFY_MODE_UNGRAB) return;
  if (focus.detail == XCB_NOTIFY_DETAIL_POINTER || focus.detail == XCB_NOTIFY_DETAIL_POINTER_ROOT ||
      focus.detail == XCB_NOTIFY_DETAIL_NONE) {
    return;
  }
  Hotkeys& hotkeys = TheHotkeys();
  if (type == XCB_FOCUS_IN) {
    hotkeys.focused = focus.event;
  } else if (focus.detail != XCB_NOTIFY_DETAIL_INFERIOR && hotkeys.focused == focus.event) {
    hotkeys.focused = 0;
  }
}

// Whether a grabbed Enter goes to the chat window as its own key: the window
// has the input focus and no message box is up (Enter then closes the box,
// wherever the focus is).
bool EnterIsTheWindows() {
  const Hotkeys& hotkeys = TheHotkeys();
  const ChatWindow* window = CurrentChatWindow();
  return hotkeys.focused != 0 && window != nullptr && hotkeys.enterInWindow &&
         static_cast<xcb_window_t>(window->winId()) == hotkeys.focused &&
         QApplication::activeModalWidget() == nullptr && OpenMessageBox() == nullptr;
}

bool HotkeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7F;
  if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
    FollowFocus(type, *static_cast<const xcb_focus_in_event_t*>(message));
    return false;
  }
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  auto* key = static_cast<xcb_key_press_event_t*>(message);
  Hotkeys& hotkeys = TheHotkeys();
  if (key->event != hotkeys.root) return false;
  const std::uint16_t held = x11::SignificantModifiers(key->state, hotkeys.numLock);
  for (const Hotkey& hotkey : hotkeys.registered) {
    for (const x11::KeyGrab& grab : hotkey.grabs) {
      if (grab.keycode == key->detail && held == hotkey.modifiers) {
        if (hotkey.windowFirst && EnterIsTheWindows()) {
          // Qt reads the window a key belongs to from the event itself.
          key->event = hotkeys.focused;
          key->child = XCB_NONE;
          return false;
        }
        if (type == XCB_KEY_PRESS) DeliverHotkey(hotkey.id, key->time);
        return true;  // the key reaches no window
      }
    }
  }
  return false;
}

// Raises the notification of every pending hotkey, oldest first. A
// notification may open a modal message box; one pressed meanwhile is
// notified from within it, still in order.
void NotifyPendingHotkeys() {
  Hotkeys& hotkeys = TheHotkeys();
  while (!hotkeys.pending.empty()) {
    const PendingHotkey next = hotkeys.pending.front();
    hotkeys.pending.pop_front();
    QWidget* target = QWidget::find(static_cast<WId>(hotkeys.target));
    if (auto* label = dynamic_cast<NotifyLabel*>(target)) label->Notify(next.id, 0);
  }
}

// X times count milliseconds and wrap around after 49 days.
bool PressedAfter(std::uint32_t time, std::uint32_t earlier) {
  return static_cast<std::int32_t>(time - earlier) > 0;
}

bool KeysAfterHotkeys::eventFilter(QObject* watched, QEvent* event) {
  (void)watched;
  if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) {
    return false;
  }
  const Hotkeys& hotkeys = TheHotkeys();
  if (hotkeys.pending.empty() || hotkeys.pending.front().time == 0 || !event->spontaneous()) {
    return false;
  }
  const auto time = static_cast<std::uint32_t>(static_cast<QKeyEvent*>(event)->timestamp());
  if (PressedAfter(time, hotkeys.pending.front().time)) NotifyPendingHotkeys();
  return false;
}

// Whether quibo is the active application with an open composition in its
// focused input box.
bool ComposingInActiveWindow() {
  ChatWindow* window = CurrentChatWindow();
  auto* input = window != nullptr
                    ? qobject_cast<QPlainTextEdit*>(window->Widget(Control::kInputBox))
                    : nullptr;
  return input != nullptr && QGuiApplication::applicationState() == Qt::ApplicationActive &&
         input->hasFocus() && HasOpenComposition(*input);
}

}  // namespace

void DeliverHotkey(int id, std::uint32_t pressTime) {
  Hotkeys& hotkeys = TheHotkeys();
  if (id <= kFirstHotkeyId || id > hotkeys.lastId) return;
  if (CloseOpenMessageBox()) return;
  if (id == hotkeys.portalId && g_sendKey == SendKey{} && ComposingInActiveWindow()) {
    // The desktop took Enter before the input method could: it is the input
    // method's key here, as in window mode, and sends nothing.
    QGuiApplication::inputMethod()->commit();
    return;
  }
  // Raised from the event loop rather than inside the X event's handling,
  // since the handler may open a modal message box; at the latest when the
  // next key pressed after it arrives.
  hotkeys.pending.push_back({id, pressTime});
  if (!hotkeys.laterKeys) {
    hotkeys.laterKeys = std::make_unique<KeysAfterHotkeys>();
    QCoreApplication::instance()->installEventFilter(hotkeys.laterKeys.get());
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), &NotifyPendingHotkeys,
                            Qt::QueuedConnection);
}

void UseSendKey(const SendKey& key) {
  g_sendKey = key;
}

const SendKey& CurrentSendKey() {
  return g_sendKey;
}

void UseEnterInWindow(bool inWindow) {
  g_enterInWindow = inWindow;
}

void UseEnterFromDesktopPortal(bool fromPortal) {
  g_enterFromPortal = fromPortal;
}

int DesktopPortalHotkeyId() {
  return TheHotkeys().portalId;
}

namespace {

// Window mode: Enter is watched in the input box, nothing is grabbed. Only
// Enter without modifiers can be had this way; 0 for any other key.
int RegisterInInputBox(int id, int modifiers, int key) {
  ChatWindow* window = CurrentChatWindow();
  QWidget* input = window != nullptr ? window->Widget(Control::kInputBox) : nullptr;
  if (key != 13 || modifiers != 0 || input == nullptr) return 0;
  input->installEventFilter(new EnterInBox(input, id));
  return id;
}

}  // namespace

void SendWithEnterInInputBox(int id, bool inBox) {
  ChatWindow* window = CurrentChatWindow();
  QWidget* input = window != nullptr ? window->Widget(Control::kInputBox) : nullptr;
  if (input == nullptr) return;
  const QObjectList children = input->children();  // a copy: deleting changes the list
  for (QObject* child : children) {
    auto* filter = dynamic_cast<EnterInBox*>(child);
    if (filter != nullptr && filter->Id() == id) delete filter;  // one an id, however often asked
  }
  if (inBox) (void)RegisterInInputBox(id, 0, 13);
}

int RegisterHotkeyNotify(WindowId window, WindowId target, int modifiers, int key) {
  (void)window;  // the grab is on the root window: the key is taken system-wide
  return OnUiThread([target, modifiers, key] {
    Hotkeys& hotkeys = TheHotkeys();
    hotkeys.target = target;
    const int id = kFirstHotkeyId + ++hotkeys.counter;
    hotkeys.lastId = id;
    xcb_connection_t* connection = QtConnection();
    if (g_enterInWindow) return RegisterInInputBox(id, modifiers, key);
    if (g_enterFromPortal) {
      hotkeys.portalId = key == 13 && modifiers == 0 ? id : 0;
      return hotkeys.portalId;
    }
    if (connection == nullptr) {
      // No X11 at all: no desktop-wide grab can exist, and Enter would do
      // nothing anywhere; the input box's own Enter is the next best.
      static bool said = false;
      if (!std::exchange(said, true)) {
        std::fputs(Filled(Tr("quibo", "quibo: %1: Enter sends from the input box only\n"),
                          {Tr("quibo", "no X11 display")})
                       .c_str(),
                   stderr);
        std::fflush(stderr);
      }
      return RegisterInInputBox(id, modifiers, key);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) return 0;
    // Enter without modifiers is the send key, whichever key that is.
    const bool sendKey = key == 13 && modifiers == 0;
    std::vector<xcb_keycode_t> keycodes;
    for (xcb_keysym_t keysym : sendKey ? SendKeyKeysyms() : KeysymsOf(key)) {
      for (xcb_keycode_t keycode : x11::KeycodesFor(connection, keysym)) {
        keycodes.push_back(keycode);
      }
    }
    if (keycodes.empty()) return 0;
    hotkeys.root = screen->root;
    hotkeys.numLock = x11::NumLockMask(connection);
    const std::uint16_t wanted = XModifiers(sendKey ? g_sendKey.modifiers : modifiers);
    std::vector<x11::KeyGrab> grabs = x11::GrabKeys(connection, hotkeys.root, keycodes,
                                                    x11::LockVariants(wanted, hotkeys.numLock));
    if (grabs.empty()) return 0;
    // Only a bare Return can be the input method's key in the window; any
    // other send key sends from the window too.
    const bool windowFirst = sendKey && g_sendKey == SendKey{};
    hotkeys.registered.push_back({id, std::move(grabs), wanted, windowFirst});
    if (windowFirst && !hotkeys.enterInWindow) {
      hotkeys.enterInWindow = std::make_unique<EnterInWindow>(id);
      QCoreApplication::instance()->installEventFilter(hotkeys.enterInWindow.get());
    }
    if (windowFirst) hotkeys.enterInWindow->SetId(id);
    if (!hotkeys.filter) {
      hotkeys.filter = std::make_unique<HotkeyFilter>();
      QCoreApplication::instance()->installNativeEventFilter(hotkeys.filter.get());
    }
    return id;
  });
}

}  // namespace quibo
