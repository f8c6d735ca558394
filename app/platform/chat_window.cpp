#include "app/platform/chat_window.h"

#include "app/platform/composition.h"
#include "app/platform/long_paragraphs.h"
#include "app/platform/translations.h"
#include "app/platform/ui_thread.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMovie>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionComplex>
#include <algorithm>
#include <limits>

namespace quibo {
namespace {

ChatWindow* g_current = nullptr;  // the one window of the program; UI thread only

// The window's caption, "Quibo聊天机器人，可以和他聊任何内容，点击send或敲回车键（需要网络！）".
const char16_t kCaption[] =
    u"Quibo\u804A\u5929\u673A\u5668\u4EBA\uFF0C\u53EF\u4EE5\u548C\u4ED6\u804A\u4EFB\u4F55"
    u"\u5185\u5BB9\uFF0C\u70B9\u51FBsend\u6216\u6572\u56DE\u8F66\u952E\uFF08\u9700\u8981"
    u"\u7F51\u7EDC\uFF01\uFF09";

// Selection shows only in the box that has the focus, so that the box being
// typed into is the one that shows it: the highlight takes the box's own
// colours while the focus is elsewhere.
class SelectionHider : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut) return false;
    auto* box = static_cast<QWidget*>(watched);
    const bool hide = event->type() == QEvent::FocusOut;
    QPalette palette = box->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      palette.setColor(group, QPalette::Highlight,
                       hide ? palette.color(group, QPalette::Base)
                            : QApplication::palette().color(group, QPalette::Highlight));
      palette.setColor(group, QPalette::HighlightedText,
                       hide ? palette.color(group, QPalette::Text)
                            : QApplication::palette().color(group, QPalette::HighlightedText));
    }
    box->setPalette(palette);
    return false;
  }
};

void HideSelectionWithoutFocus(QWidget& box) {
  auto* hider = new SelectionHider(&box);
  box.installEventFilter(hider);
  QFocusEvent out(QEvent::FocusOut);
  hider->eventFilter(&box, &out);
}

void MakeBlackOnWhite(QWidget& box) {
  QPalette palette = box.palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Text, Qt::black);
  }
  box.setPalette(palette);
}

// The transcript: a copy of its text holds a long reply as it came, with no
// break where the reply is held in several blocks. Its context menu is the
// standard one (Copy, Select All) with what `extendMenu` adds below.
class TranscriptBox : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  std::function<void(QMenu&)> extendMenu;

 protected:
  QMimeData* createMimeDataFromSelection() const override {
    auto* data = new QMimeData();
    data->setText(SelectedTextOf(textCursor()));
    return data;
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (!extendMenu) {
      QPlainTextEdit::contextMenuEvent(event);
      return;
    }
    QMenu* menu = createStandardContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    extendMenu(*menu);
    menu->popup(event->globalPos());
  }
};

QPlainTextEdit* MakeMultiLineBox(QPlainTextEdit* box, const QString& name, const QString& role) {
  box->setObjectName(name);
  box->setAccessibleName(role);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setFrameShape(QFrame::StyledPanel);
  box->setFrameShadow(QFrame::Sunken);
  box->setTabChangesFocus(true);
  box->setFocusPolicy(Qt::StrongFocus);
  box->setFont(ChatFont());
  box->setMaximumBlockCount(0);  // no length limit of the box's own
  MakeBlackOnWhite(*box);
  HideSelectionWithoutFocus(*box);
  return box;
}

// Screen readers see the window as a window (a frame), named by its
// caption, rather than as the plain client area a bare QWidget reports.
QAccessibleInterface* ChatWindowAccessible(const QString& className, QObject* object) {
  // ChatWindow has no meta-object of its own: Qt asks for it as a QWidget.
  auto* window =
      className == QLatin1String("QWidget") ? dynamic_cast<ChatWindow*>(object) : nullptr;
  return window != nullptr ? new QAccessibleWidget(window, QAccessible::Window) : nullptr;
}

// Once per process: Qt keeps every factory it is given.
void InstallWindowAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(&ChatWindowAccessible);
    return true;
  }();
  (void)installed;
}

// The controls, each as the window shows it; every one starts hidden but the
// transcript, the input box and the button.
BusyPicture* MakeBusyPicture(QWidget& window) {
  auto* picture = new BusyPicture(&window);
  picture->setObjectName(QString::fromUtf16(u"\u56FE\u7247\u6846\u0031"));  // 图片框1
  picture->setAccessibleName(QString::fromUtf16(u"\u6B63\u5728\u7B49\u5F85\u56DE\u590D"));
  picture->setGeometry(234, 140, 94, 84);
  // Clicks go through to the transcript beneath: while an answer is being
  // written, a reader who clicks into its words gets the caret and the
  // focus there, so Ctrl+A and Ctrl+C select and copy what is shown rather
  // than act on whichever box had the focus before.
  picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  picture->hide();
  return picture;
}

QLineEdit* MakeRelayBox(QWidget& window) {
  auto* relay = new QLineEdit(&window);
  relay->setObjectName(QString::fromUtf16(u"\u7F16\u8F91\u6846\u8F6C\u63A5"));  // 编辑框转接
  relay->setAccessibleName(QString::fromUtf16(u"\u6B63\u5728\u53D1\u9001\u7684\u6D88\u606F"));
  relay->setGeometry(208, 136, 160, 80);
  relay->setMaxLength(std::numeric_limits<int>::max());
  relay->setFocusPolicy(Qt::StrongFocus);
  MakeBlackOnWhite(*relay);
  HideSelectionWithoutFocus(*relay);
  relay->hide();
  return relay;
}

NotifyLabel* MakeHotkeyLabel(QWidget& window) {
  auto* label = new NotifyLabel(&window);
  label->setObjectName(QString::fromUtf16(u"\u6807\u7B7E\u0031"));  // 标签1
  label->setAccessibleName(QString::fromUtf16(u"\u56DE\u8F66\u952E\u901A\u77E5"));
  label->setGeometry(432, 88, 80, 24);
  // Only the label gets an X window of its own. Qt would otherwise give one to
  // every sibling as well, and creating, mapping and flushing five more windows
  // is a noticeable part of the wait for the first paint.
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  label->setAttribute(Qt::WA_NativeWindow);  // a handle the hotkey can be routed to
  label->hide();
  return label;
}

QPlainTextEdit* MakeTranscript(QWidget& window) {
  QPlainTextEdit* transcript = MakeMultiLineBox(
      new TranscriptBox(&window), QString::fromUtf16(u"\u7F16\u8F91\u6846\u663E\u793A"),
      QString::fromUtf16(u"\u804A\u5929\u8BB0\u5F55"));
  transcript->setGeometry(8, 8, 560, 360);
  transcript->setReadOnly(true);
  transcript->setUndoRedoEnabled(false);
  transcript->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QScrollBar* bar = transcript->verticalScrollBar();
  auto* barStyle = new BandedScrollBarStyle(QApplication::style()->name());
  barStyle->setParent(bar);
  bar->setStyle(barStyle);
  // Read-only boxes still take the focus so their text can be selected and copied.
  transcript->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  return transcript;
}

QPlainTextEdit* MakeInputBox(QWidget& window) {
  QPlainTextEdit* input = MakeMultiLineBox(new QPlainTextEdit(&window),
                                           QString::fromUtf16(u"\u7F16\u8F91\u6846\u8F93\u5165"),
                                           QString::fromUtf16(u"\u8F93\u5165\u6D88\u606F"));
  input->setGeometry(8, 376, 472, 56);
  return input;
}

QPushButton* MakeSendButton(QWidget& window) {
  auto* button = new QPushButton(QStringLiteral("send"), &window);
  button->setObjectName(QString::fromUtf16(u"\u6309\u94AE\u0031"));  // 按钮1
  // Named as it reads, so voice control finds it by its visible word.
  button->setAccessibleName(button->text());
  button->setAccessibleDescription(QString::fromUtf16(u"\u53D1\u9001"));  // 发送
  button->setGeometry(488, 376, 80, 56);
  button->setFont(ChatFont());
  button->setAutoDefault(false);
  button->setDefault(false);
  // Reached by Tab, but a click leaves the focus where it is: taken from the
  // input box, the focus would make an input method commit its composition
  // as shown ("ni hao"), not as typed, before the send could ask for it.
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

}  // namespace

QString ChatCaption() {
  return QString::fromUtf16(kCaption);
}

QFont ChatFont() {
  QFont font;
  font.setFamilies({QString::fromUtf16(u"\u5FAE\u8F6F\u96C5\u9ED1"),  // 微软雅黑
                    QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Micro Hei"),
                    QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("sans-serif")});
  font.setPixelSize(14);
  font.setWeight(QFont::Normal);
  return font;
}

void BandedScrollBarStyle::drawComplexControl(ComplexControl control,
                                              const QStyleOptionComplex* option, QPainter* painter,
                                              const QWidget* widget) const {
  if (control != CC_ScrollBar) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  // Each band is drawn on an image of its own: the image's edges bound what
  // the style draws, whatever clip it sets for itself.
  const QRect& whole = option->rect;
  const qreal ratio = painter->device()->devicePixelRatioF();
  for (int top = whole.top(); top <= whole.bottom(); top += kBandRows) {
    const int rows = std::min(kBandRows, whole.bottom() + 1 - top);
    QImage band(QSize(whole.width(), rows) * ratio, QImage::Format_ARGB32_Premultiplied);
    band.setDevicePixelRatio(ratio);
    band.fill(Qt::transparent);
    QPainter bandPainter(&band);
    bandPainter.translate(-whole.left(), -top);
    QProxyStyle::drawComplexControl(control, option, &bandPainter, widget);
    bandPainter.end();
    painter->drawImage(QPoint(whole.left(), top), band);
  }
}

BusyPicture::BusyPicture(QWidget* parent) : QLabel(parent) {
  setFrameShape(QFrame::NoFrame);
  setScaledContents(true);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
}

void BusyPicture::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  // Made when first shown: the picture starts hidden, and reading it loads
  // Qt's image plugins, which the window's first paint does not need.
  if (movie() == nullptr) {
    auto* movie = new QMovie(QStringLiteral(":/quibo/busy.gif"), QByteArrayLiteral("gif"), this);
    movie->setCacheMode(QMovie::CacheAll);
    setMovie(movie);
  }
  movie()->start();
}

void BusyPicture::hideEvent(QHideEvent* event) {
  if (movie() != nullptr) movie()->stop();
  QLabel::hideEvent(event);
}

ChatWindow::ChatWindow(ChatEvents events) : QWidget(nullptr) {
  StartUiThreadQueue();
  InstallWindowAccessibility();
  WatchInputTimes();
  SetUpFrame();
  CreateControls();
  StackAndOrderControls();
  WireEvents(events);
  // The last visible tab stop in the listed order has the focus at start.
  button_->setFocus(Qt::OtherFocusReason);

  if (g_current == nullptr) g_current = this;
  if (events.created != nullptr) {
    // Handles exist before the window is first shown, as the created event expects.
    winId();
    events.created();
  }
}

void ChatWindow::SetUpFrame() {
  setObjectName(QStringLiteral("ChatWindow"));
  setWindowTitle(ChatCaption());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);
  setAutoFillBackground(true);
}

void ChatWindow::CreateControls() {
  // Created in the listed order; StackAndOrderControls puts the first on top.
  picture_ = MakeBusyPicture(*this);
  relay_ = MakeRelayBox(*this);
  label_ = MakeHotkeyLabel(*this);
  transcript_ = MakeTranscript(*this);
  input_ = MakeInputBox(*this);
  button_ = MakeSendButton(*this);
}

void ChatWindow::StackAndOrderControls() {
  for (QWidget* control : {static_cast<QWidget*>(button_), static_cast<QWidget*>(input_),
                           static_cast<QWidget*>(transcript_), static_cast<QWidget*>(label_),
                           static_cast<QWidget*>(relay_), static_cast<QWidget*>(picture_)}) {
    control->raise();
  }
  setTabOrder(relay_, transcript_);
  setTabOrder(transcript_, input_);
  setTabOrder(input_, button_);
}

QKeySequence StopKey() {
  return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace);
}

QKeySequence StartOverKey() {
  return QKeySequence(Qt::CTRL | Qt::Key_N);
}

QString EngineMenuText(const std::string& engine) {
  if (engine.empty()) {
    return QString::fromStdString(Tr("quibo", "Engine: not known until the robot answers"));
  }
  if (engine == "rules") {
    return QString::fromStdString(Tr("quibo", "Engine: none, the robot's rules answer"));
  }
  const std::size_t space = engine.find(' ');
  const std::string url = engine.substr(0, space);
  const std::string model = space == std::string::npos ? std::string() : engine.substr(space + 1);
  QString text = QString::fromStdString(Filled(Tr("quibo", "Engine: %1, model %2"), {url, model}));
  // An ampersand in what the robot said is shown, not taken as a mnemonic.
  return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// The keys act wherever the focus is in the window; the menu offers the same
// actions beside Copy and Select All, and names the engine.
void ChatWindow::AddConversationKeys(const ChatEvents& events) {
  if (events.stopRequested == nullptr || events.startOverRequested == nullptr) return;
  stop_ = new QAction(QString::fromStdString(Tr("quibo", "Stop the Answer")), this);
  stop_->setShortcut(StopKey());
  stop_->setShortcutContext(Qt::WindowShortcut);
  connect(stop_, &QAction::triggered, this, [stop = events.stopRequested] { stop(); });
  addAction(stop_);
  startOver_ = new QAction(QString::fromStdString(Tr("quibo", "New Conversation")), this);
  startOver_->setShortcut(StartOverKey());
  startOver_->setShortcutContext(Qt::WindowShortcut);
  connect(startOver_, &QAction::triggered, this,
          [startOver = events.startOverRequested] { startOver(); });
  addAction(startOver_);

  auto* box = static_cast<TranscriptBox*>(transcript_.data());
  box->extendMenu = [this, answering = events.answering, engine = events.engine](QMenu& menu) {
    menu.addSeparator();
    // Offered only while there is something to stop; the key itself always
    // works, and does nothing then.
    auto* stop = menu.addAction(stop_->text(), stop_, &QAction::trigger);
    stop->setShortcut(stop_->shortcut());
    stop->setShortcutContext(Qt::WidgetShortcut);
    stop->setEnabled(answering == nullptr || answering());
    auto* startOver = menu.addAction(startOver_->text(), startOver_, &QAction::trigger);
    startOver->setShortcut(startOver_->shortcut());
    startOver->setShortcutContext(Qt::WidgetShortcut);
    menu.addSeparator();
    auto* named = menu.addAction(EngineMenuText(engine != nullptr ? engine() : std::string()));
    named->setEnabled(false);
  };
}

void ChatWindow::WireEvents(ChatEvents events) {
  AddConversationKeys(events);
  if (events.sendRequested == nullptr) return;
  const auto send = events.sendRequested;
  connect(button_, &QPushButton::clicked, this, [this, send] {
    if (input_) SendAfterInputMethod(*input_, send);
  });
  label_->notified = [send](int, int) { send(); };
}

ChatWindow::~ChatWindow() {
  if (g_current == this) g_current = nullptr;
}

QWidget* ChatWindow::Widget(Control control) const {
  switch (control) {
    case Control::kBusyPicture:
      return picture_;
    case Control::kRelayBox:
      return relay_;
    case Control::kHotkeyLabel:
      return label_;
    case Control::kTranscript:
      return transcript_;
    case Control::kInputBox:
      return input_;
    case Control::kSendButton:
      return button_;
    case Control::kWindow:
      return const_cast<ChatWindow*>(this);
  }
  return nullptr;
}

void ChatWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

ChatWindow* CurrentChatWindow() {
  return g_current;
}

void CentreOnScreen(ChatWindow& window) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : qGuiApp->primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  window.move(area.x() + (area.width() - ChatWindow::kOuterWidth) / 2,
              area.y() + (area.height() - ChatWindow::kOuterHeight) / 2);
}

}  // namespace quibo
