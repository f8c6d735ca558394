// ChatWindow and its six controls as Qt widgets: a fixed 576 x 440 client
// area (the window manager adds the frame), the controls at their pixel
// positions, stacking and tab order as listed in controls.h, and the keys
// and focus of the window: Esc closes, the button has the focus at start.
#pragma once

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "app/controls.h"

namespace quibo {

// The routines the window's events run, bound when the window is created.
struct ChatEvents {
  void (*created)() = nullptr;        // once, before the window is first shown
  void (*sendRequested)() = nullptr;  // the button's click and the label's notification
  void (*ending)() = nullptr;         // once, after the event loop, before the process ends
  void (*painted)() = nullptr;        // once, after the first paint (RunChatProgram's window only)
  // The stop key and the transcript menu's items; the menu shows them only
  // when they are bound.
  void (*stopRequested)() = nullptr;
  void (*startOverRequested)() = nullptr;
  bool (*answering)() = nullptr;      // whether there are answers to stop now
  std::string (*engine)() = nullptr;  // "rules", "<url> <model>" or empty (not known yet)
};

// The keys that stop the answers being written and start a new
// conversation, wherever the focus is in the window.
[[nodiscard]] QKeySequence StopKey();
[[nodiscard]] QKeySequence StartOverKey();

// The transcript menu's line naming the engine, from what the robot said of
// it (see ChatEvents::engine), in the user's language.
[[nodiscard]] QString EngineMenuText(const std::string& engine);

// The hidden label 标签1: the Enter hotkey raises its notification event.
class NotifyLabel : public QLabel {
 public:
  explicit NotifyLabel(QWidget* parent) : QLabel(parent) {}
  void Notify(int id, int param) {
    if (notified) notified(id, param);
  }
  std::function<void(int, int)> notified;
};

// The busy picture 图片框1: the spinner stretched over a borderless white box;
// it animates only while shown.
class BusyPicture : public QLabel {
 public:
  explicit BusyPicture(QWidget* parent);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
};

// Draws scroll bars as the application's style does, a band of rows at a
// time. Qt's raster engine splits a fill of 96 rows or more over its thread
// pool; for a scroll bar the hand-offs cost more than the fill, before the
// window's first paint and again whenever the bar is repainted.
class BandedScrollBarStyle : public QProxyStyle {
 public:
  static constexpr int kBandRows = 64;
  using QProxyStyle::QProxyStyle;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override;
};

class ChatWindow : public QWidget {
 public:
  static constexpr int kClientWidth = 576;
  static constexpr int kClientHeight = 440;
  // The window with its frame, as the screen position is worked out.
  static constexpr int kOuterWidth = 577;
  static constexpr int kOuterHeight = 468;

  // Creates the controls and binds `events` to them; the window becomes the
  // one the control operations act on until it is destroyed.
  explicit ChatWindow(ChatEvents events);
  ~ChatWindow() override;

  // The widget of a control; the window itself for Control::kWindow.
  [[nodiscard]] QWidget* Widget(Control control) const;

  // The exchanges that show the busy picture; AddToBusyCount returns the new count.
  [[nodiscard]] int BusyCount() const { return busyCount_; }
  int AddToBusyCount(int change) { return busyCount_ += change; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The steps of construction, in order.
  void SetUpFrame();
  void CreateControls();
  void StackAndOrderControls();
  void WireEvents(ChatEvents events);
  void AddConversationKeys(const ChatEvents& events);

  QPointer<BusyPicture> picture_;
  QPointer<QLineEdit> relay_;
  QPointer<NotifyLabel> label_;
  QPointer<QPlainTextEdit> transcript_;
  QPointer<QPlainTextEdit> input_;
  QPointer<QPushButton> button_;
  QPointer<QAction> stop_;
  QPointer<QAction> startOver_;
  int busyCount_ = 0;
};

// The window the control operations act on; null when none exists. UI thread only.
[[nodiscard]] ChatWindow* CurrentChatWindow();

// Places `window` so that its frame, at the outer size, is centred on its screen.
void CentreOnScreen(ChatWindow& window);

// The font of the edit boxes and the button: "微软雅黑" at a 14-pixel
// character height where installed, else an installed CJK sans-serif font.
[[nodiscard]] QFont ChatFont();

// The window's caption: "Quibo聊天机器人，可以和他聊任何内容，点击send或敲回车键（需要网络！）".
[[nodiscard]] QString ChatCaption();

}  // namespace quibo
