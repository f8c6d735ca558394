// ChatWindow with the real widgets on the test's X server (Xvfb, no window
// manager: the client area is what is checked, and focus is given explicitly).
#include "app/platform/chat_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "app/chat.h"
#include "app/controls.h"
#include "app/platform/display_text.h"
#include "app/platform/growing_text.h"
#include "app/platform/long_paragraphs.h"
#include "app/platform/message_box.h"
#include "app/platform/translations.h"
#include "app/testing/chat_server.h"
#include "app/testing/growing_text_cases.h"
#include "app/testing/qt_app.h"
#include "app/testing/test_chat_service.h"
#include "text/encodings.h"
#include "text/percent.h"

namespace quibo {
namespace {

using test::ProcessEventsUntil;
using test::ServerReply;

Text Gbk(const std::string& utf8) {
  return Utf8ToGbk(utf8);
}

class ChatWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    test::SetChatServiceHost(server_.HostAndPort());
    window_ = std::make_unique<ChatWindow>(
        ChatEvents{.created = &OnWindowCreated, .sendRequested = &OnSendRequested});
    CentreOnScreen(*window_);
    ASSERT_TRUE(test::ShowAndActivate(*window_)) << "the window never became active";
  }
  void TearDown() override {
    // Every exchange has let go of the window before it goes.
    EXPECT_TRUE(
        ProcessEventsUntil([&] { return window_ == nullptr || window_->BusyCount() == 0; }));
    window_.reset();
    qApp->setStyleSheet(QString());
  }

  // The reply to "hi" shown in the transcript, once the exchange is over.
  bool WaitForTranscript(const Text& expected) {
    return ProcessEventsUntil([&] { return GetText(Control::kTranscript) == expected; });
  }

  test::ChatServer server_;
  std::unique_ptr<ChatWindow> window_;
};

TEST_F(ChatWindowTest, ControlsHaveTheirNamesPlacesAndVisibility) {
  struct Case {
    Control control;
    const char16_t* name;
    const char* qtClassName;  // our own widget classes have no meta-object of their own
    QRect geometry;
    bool visible;
    bool ownXWindow;  // only the hotkey's target needs one
  } cases[] = {
      {Control::kBusyPicture, u"图片框1", "QLabel", {234, 140, 94, 84}, false, false},
      {Control::kRelayBox, u"编辑框转接", "QLineEdit", {208, 136, 160, 80}, false, false},
      {Control::kHotkeyLabel, u"标签1", "QLabel", {432, 88, 80, 24}, false, true},
      {Control::kTranscript, u"编辑框显示", "QPlainTextEdit", {8, 8, 560, 360}, true, false},
      {Control::kInputBox, u"编辑框输入", "QPlainTextEdit", {8, 376, 472, 56}, true, false},
      {Control::kSendButton, u"按钮1", "QPushButton", {488, 376, 80, 56}, true, false},
  };
  for (const Case& c : cases) {
    const QString name = QString::fromUtf16(c.name);
    SCOPED_TRACE(name.toStdString());
    QWidget* widget = window_->findChild<QWidget*>(name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget, window_->Widget(c.control));
    EXPECT_EQ(widget->parentWidget(), window_.get());
    EXPECT_STREQ(widget->metaObject()->className(), c.qtClassName);
    EXPECT_EQ(widget->geometry(), c.geometry);
    EXPECT_EQ(widget->isVisible(), c.visible);
    EXPECT_EQ(widget->internalWinId() != 0, c.ownXWindow);
    EXPECT_TRUE(widget->isEnabled());
    EXPECT_FALSE(widget->accessibleName().isEmpty());
  }
  EXPECT_NE(dynamic_cast<BusyPicture*>(window_->Widget(Control::kBusyPicture)), nullptr);
  EXPECT_NE(dynamic_cast<NotifyLabel*>(window_->Widget(Control::kHotkeyLabel)), nullptr);
}

TEST_F(ChatWindowTest, TheWindowIsFixedCentredAndCaptioned) {
  EXPECT_EQ(
      window_->windowTitle(),
      QString::fromUtf16(u"Quibo聊天机器人，可以和他聊任何内容，点击send或敲回车键（需要网络！）"));
  EXPECT_EQ(window_->size(), QSize(576, 440));
  EXPECT_EQ(window_->minimumSize(), QSize(576, 440));
  EXPECT_EQ(window_->maximumSize(), QSize(576, 440));
  const Qt::WindowFlags flags = window_->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_EQ(window_->windowType(), Qt::Window);  // in the taskbar, no owner
  EXPECT_EQ(window_->parentWidget(), nullptr);
  const QRect screen = window_->screen()->geometry();
  EXPECT_EQ(window_->frameGeometry().topLeft(),
            QPoint((screen.width() - 577) / 2, (screen.height() - 468) / 2));
  EXPECT_EQ(window_->palette().color(QPalette::Window),
            QApplication::palette().color(QPalette::Button));
}

TEST_F(ChatWindowTest, StackingPutsThePictureOverTheTranscriptAndTabOrderFollowsTheList) {
  // Qt stacks a window's children in their order, the last on top.
  std::vector<QWidget*> bottomUp;
  for (QObject* child : window_->children()) {
    for (Control c : {Control::kBusyPicture, Control::kRelayBox, Control::kHotkeyLabel,
                      Control::kTranscript, Control::kInputBox, Control::kSendButton}) {
      if (child == window_->Widget(c)) bottomUp.push_back(window_->Widget(c));
    }
  }
  EXPECT_EQ(bottomUp,
            (std::vector<QWidget*>{
                window_->Widget(Control::kSendButton), window_->Widget(Control::kInputBox),
                window_->Widget(Control::kTranscript), window_->Widget(Control::kHotkeyLabel),
                window_->Widget(Control::kRelayBox), window_->Widget(Control::kBusyPicture)}));
  // Shown or not, the picture lets a click through to the transcript's
  // viewport beneath it.
  const QRect picture = window_->Widget(Control::kBusyPicture)->geometry();
  for (bool shown : {true, false}) {
    SetVisible(Control::kBusyPicture, shown);
    EXPECT_EQ(window_->childAt(picture.center())->parentWidget(),
              window_->Widget(Control::kTranscript))
        << "picture shown: " << shown;
  }

  // The controls in the focus chain, from the relay box on.
  std::vector<QWidget*> chain;
  QWidget* start = window_->Widget(Control::kRelayBox);
  QWidget* at = start;
  do {
    for (Control c :
         {Control::kRelayBox, Control::kTranscript, Control::kInputBox, Control::kSendButton}) {
      if (at == window_->Widget(c)) chain.push_back(at);
    }
    at = at->nextInFocusChain();
  } while (at != start && at != nullptr);
  EXPECT_EQ(chain, (std::vector<QWidget*>{start, window_->Widget(Control::kTranscript),
                                          window_->Widget(Control::kInputBox),
                                          window_->Widget(Control::kSendButton)}));
  for (Control c : {Control::kTranscript, Control::kInputBox, Control::kSendButton}) {
    EXPECT_EQ(window_->Widget(c)->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  }
}

TEST_F(ChatWindowTest, EditBoxesAndButtonShowChineseIn14PixelCjkFont) {
  for (Control c : {Control::kTranscript, Control::kInputBox, Control::kSendButton}) {
    QWidget* widget = window_->Widget(c);
    SCOPED_TRACE(widget->objectName().toStdString());
    EXPECT_EQ(widget->font().pixelSize(), 14);
    EXPECT_EQ(widget->font().weight(), QFont::Normal);
    const QFontInfo info(widget->font());
    // The resolved font holds the Chinese the program shows, so it never
    // draws boxes in their place.
    EXPECT_TRUE(QFontMetrics(widget->font()).inFont(QChar(0x4F60))) << info.family().toStdString();
    EXPECT_TRUE(QFontMetrics(widget->font()).inFont(QChar(0x5C4C))) << info.family().toStdString();
    EXPECT_TRUE(
        QFontDatabase::writingSystems(info.family()).contains(QFontDatabase::SimplifiedChinese))
        << info.family().toStdString();
  }
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  auto* input = static_cast<QPlainTextEdit*>(window_->Widget(Control::kInputBox));
  auto* relay = static_cast<QLineEdit*>(window_->Widget(Control::kRelayBox));
  EXPECT_TRUE(transcript->isReadOnly());
  EXPECT_FALSE(input->isReadOnly());
  EXPECT_FALSE(relay->isReadOnly());
  EXPECT_EQ(transcript->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(transcript->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(input->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_FALSE(transcript->isUndoRedoEnabled());
}

TEST_F(ChatWindowTest, TextCrossesTheWidgetsByteForByte) {
  struct Case {
    const char* name;
    Control box;
    Text text;
  } cases[] = {
      {"ascii in the input", Control::kInputBox, "hi there"},
      {"gbk in the input", Control::kInputBox, "\xC4\xE3\xBA\xC3"},
      {"lines in the input", Control::kInputBox, "one\r\ntwo\r\n\r\nthree"},
      {"no-break space (four bytes)", Control::kInputBox,
       "a\x81\x30\x84\x32"
       "b"},
      {"emoji (four bytes)", Control::kInputBox, "\x94\x39\xFC\x36"},
      {"full-width spaces", Control::kInputBox, "\xA1\xA1x\xA1\xA1"},
      {"tab", Control::kInputBox, "a\tb"},
      {"relay box", Control::kRelayBox, "\xC4\xE3 hi"},
      {"relay box longer than 32767", Control::kRelayBox, Text(40000, 'x') + "end"},
      {"relay box lines", Control::kRelayBox, "a\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetText(c.box, c.text);
    EXPECT_EQ(GetText(c.box), c.text);
    EXPECT_EQ(TakeText(c.box), c.text);
    EXPECT_EQ(GetText(c.box), "");
  }
}

TEST_F(ChatWindowTest, AppendedTextReadsBackExactlyAndScrollsIntoView) {
  Text expected;
  for (int i = 0; i < 60; ++i) {
    const Text entry = "\r\n" + Gbk("第") + std::to_string(i) + "\x81\x30\x84\x36\r\n";
    AppendText(Control::kTranscript, entry);
    expected += entry;
  }
  EXPECT_EQ(GetText(Control::kTranscript), expected);
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  QScrollBar* bar = transcript->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// Empties the transcript and appends `appends` one by one; returns what it
// must then hold.
Text EmptyThenAppend(const std::vector<Text>& appends) {
  SetText(Control::kTranscript, "");
  Text expected;
  for (const Text& text : appends) {
    AppendText(Control::kTranscript, text);
    expected += text;
  }
  return expected;
}

// Qt's costs are mostly per paragraph: an entry that opens and closes with a
// break keeps its closing break within its paragraph, and short entries share
// one, up to 128 characters; the text still reads and copies with plain breaks.
TEST_F(ChatWindowTest, ShortTranscriptEntriesShareAParagraph) {
  const Text sixty(60, 'x');
  struct Case {
    const char* name;
    std::vector<Text> appends;
    int paragraphs;
    QString copied;
  } cases[] = {
      {"two entries", {"\r\na\r\n", "\r\nb\r\n"}, 2, "\na\n\nb\n"},
      {"appends without an opening break", {"a\r\n", "b\r\n"}, 3, "a\nb\n"},
      {"a message of two lines", {"\r\na\r\nb\r\n"}, 3, "\na\nb\n"},
      {"an entry, then text", {"\r\na\r\n", "b"}, 2, "\na\nb"},
      {"text, then an entry", {"a", "\r\nb\r\n"}, 2, "a\nb\n"},
      {"a lone break", {"\r\n"}, 2, "\n"},
      {"three entries at once", {"\r\na\r\n\r\nb\r\n\r\nc\r\n"}, 2, "\na\n\nb\n\nc\n"},
      {"an entry ending in a blank line, then one", {"\r\na\r\n\r\n\r\nb\r\n"}, 2, "\na\n\n\nb\n"},
      // Each entry is 61 characters with its closing break: two share 123.
      {"entries past the limit",
       {"\r\n" + sixty + "\r\n", "\r\n" + sixty + "\r\n", "\r\n" + sixty + "\r\n"},
       3,
       "\n" + QString(60, u'x') + "\n\n" + QString(60, u'x') + "\n\n" + QString(60, u'x') + "\n"},
      // 63 characters and a closing break, then a paragraph of exactly the 128.
      {"entries just at the limit",
       {"\r\n" + Text(63, 'f') + "\r\n", "\r\n" + Text(62, 'g') + "\r\n"},
       2,
       "\n" + QString(63, u'f') + "\n\n" + QString(62, u'g') + "\n"},
      {"entries one past the limit",
       {"\r\n" + Text(63, 'f') + "\r\n", "\r\n" + Text(63, 'g') + "\r\n"},
       3,
       "\n" + QString(63, u'f') + "\n\n" + QString(63, u'g') + "\n"},
      {"an entry whose first line is long, after a short one",
       {"\r\na\r\n", "\r\n" + Text(127, 'y') + "\r\n"},
       3,
       "\na\n\n" + QString(127, u'y') + "\n"},
  };
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text expected = EmptyThenAppend(c.appends);
    EXPECT_EQ(GetText(Control::kTranscript), expected);
    EXPECT_EQ(transcript->document()->blockCount(), c.paragraphs);
    EXPECT_EQ(transcript->toPlainText(), c.copied);
  }
}

// The paragraphs of `box`, each with its breaks as they are held.
std::vector<QString> ParagraphsOf(const QPlainTextEdit& box) {
  std::vector<QString> paragraphs;
  for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
    paragraphs.push_back(block.text());
  }
  return paragraphs;
}

// A restored transcript is appended in one piece, a live one an entry at a
// time: both must end up as the same paragraphs, or what the accessibility
// tools read of them would differ.
TEST_F(ChatWindowTest, EntriesAppendedTogetherShareParagraphsAsOneAtATime) {
  const std::vector<std::vector<Text>> transcripts = {
      {"\r\n" + Text(40, 'a') + "\r\n", "\r\n" + Text(40, 'b') + "\r\n",
       "\r\n" + Text(40, 'c') + "\r\n", "\r\n" + Text(40, 'd') + "\r\n"},
      {"\r\nshort\r\n", "\r\n" + Text(2000, 'l') + "\r\n", "\r\nafter a long one\r\n",
       "\r\nand one more\r\n"},
      {"\r\nfirst\r\nline\r\n\r\n", "\r\n\r\nopens with a blank line\r\n", "\r\n\r\n",
       "\r\n" + Text(120, 'e') + "\r\n", "\r\nx\r\n"},
      {"\r\n" + Text(63, 'f') + "\r\n", "\r\n" + Text(63, 'g') + "\r\n", "\r\nh\r\n"},
  };
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  for (std::size_t n = 0; n < transcripts.size(); ++n) {
    SCOPED_TRACE("transcript " + std::to_string(n));
    const Text whole = EmptyThenAppend(transcripts[n]);
    const std::vector<QString> oneAtATime = ParagraphsOf(*transcript);
    ASSERT_EQ(EmptyThenAppend({whole}), whole);
    EXPECT_EQ(ParagraphsOf(*transcript), oneAtATime);
    EXPECT_EQ(GetText(Control::kTranscript), whole);
  }
}

// The lengths of the lines Qt makes of `text` laid out alone as one
// paragraph in the transcript's font, options and width.
std::vector<int> LinesOfOneParagraph(const QPlainTextEdit& box, const QString& text) {
  QTextLayout layout(text, box.document()->defaultFont());
  layout.setTextOption(box.document()->defaultTextOption());
  const qreal width = box.viewport()->width() - 2 * box.document()->documentMargin();
  std::vector<int> lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    lines.push_back(line.textLength());
  }
  layout.endLayout();
  return lines;
}

// The lengths of the lines Qt makes of each paragraph of `box`'s text laid out alone.
std::vector<int> LinesOfWholeParagraphs(const QPlainTextEdit& box) {
  std::vector<int> lines;
  for (const QString& paragraph : RawTextOf(*box.document()).split(QChar::ParagraphSeparator)) {
    for (int length : LinesOfOneParagraph(box, paragraph)) lines.push_back(length);
  }
  return lines;
}

// The lengths of the lines the transcript shows for its blocks from `first` on.
std::vector<int> LinesShown(QPlainTextEdit& box, QTextBlock block) {
  std::vector<int> lines;
  for (; block.isValid(); block = block.next()) {
    (void)box.document()->documentLayout()->blockBoundingRect(block);  // lays it out
    for (int i = 0; i < block.layout()->lineCount(); ++i) {
      lines.push_back(block.layout()->lineAt(i).textLength());
    }
  }
  return lines;
}

// Replies far longer than a screen, in the shapes that once froze the window:
// they read back byte for byte, copy with the breaks they have, and wrap
// into the very lines the paragraph makes as a whole.
TEST_F(ChatWindowTest, LongRepliesReadBackCopyAndWrapAsTheyCame) {
  Text chinese;
  for (int i = 0; i < 6000; ++i) chinese += Gbk(i % 3 == 0 ? "聊" : i % 3 == 1 ? "天" : "机");
  Text words;
  for (int i = 0; i < 1500; ++i) words += "word" + std::to_string(i) + " ";
  Text lines;
  for (int i = 0; i < 1500; ++i) lines += "line " + std::to_string(i) + "\r\n";
  // Four-byte characters: surrogate pairs on the widget's side. Fewer than
  // 4096 units, where Qt's own layout of the whole would start a new run of
  // shaping and so measure the line there a little differently.
  Text emoji;
  for (int i = 0; i < 2401; ++i) emoji += i % 2 == 0 ? "\x94\x39\xFC\x36" : "x";
  struct Case {
    const char* name;
    std::vector<Text> appends;
  } cases[] = {
      {"one line, no spaces", {"\r\nQuibo:" + Text(10000, 'x') + "\r\n"}},
      {"Chinese, no punctuation", {"\r\n" + chinese + "\r\n"}},
      {"words", {"\r\n" + words + "\r\n"}},
      {"short lines", {"\r\n" + lines + "\r\n"}},
      {"four-byte characters", {"\r\n" + emoji + "\r\n"}},
      {"one paragraph over two appends", {Text(3000, 'a'), Text(3000, 'b') + "\r\nend"}},
      // The longest paragraph that fits a block, and one character more,
      // among short ones in a single append.
      {"short paragraphs and one that just fits a block",
       {"\r\na\r\n" + Text(1024, 'k') + "\r\nb\r\n"}},
      {"short paragraphs and one a character too long for a block",
       {"\r\na\r\n" + Text(1025, 'k') + "\r\nb\r\n"}},
  };
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text expected = EmptyThenAppend(c.appends);
    EXPECT_TRUE(GetText(Control::kTranscript) == expected) << "the text read back differs";

    transcript->selectAll();
    transcript->copy();
    QString copied = ToDisplayText(expected);
    copied.replace(QChar::LineSeparator, u'\n');
    EXPECT_TRUE(QApplication::clipboard()->text() == copied) << "the copy differs";
    // A part that starts within the text copies as that part.
    QTextCursor part(transcript->document());
    part.setPosition(100);
    part.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    transcript->setTextCursor(part);
    transcript->copy();
    EXPECT_TRUE(QApplication::clipboard()->text() == copied.mid(100))
        << "the copy of a part differs";
    transcript->moveCursor(QTextCursor::End);

    // No block is longer than the layout is kept to, however it came.
    for (QTextBlock block = transcript->document()->begin(); block.isValid();
         block = block.next()) {
      EXPECT_LE(block.length() - 1, kLongestBlock) << "block " << block.blockNumber();
    }

    // Each paragraph shows as the lines Qt makes of it whole.
    const std::vector<int> whole = LinesOfWholeParagraphs(*transcript);
    const std::vector<int> shown = LinesShown(*transcript, transcript->document()->begin());
    const auto differ = std::mismatch(shown.begin(), shown.end(), whole.begin(), whole.end());
    EXPECT_TRUE(differ.first == shown.end() && differ.second == whole.end())
        << shown.size() << " lines shown, " << whole.size() << " in the whole paragraphs; line "
        << (differ.first - shown.begin()) << " differs";
  }
}

// Long texts from workers go in steps; no other worker's text, long or
// short, lands between them, and a four-byte character where a step would
// end arrives whole.
TEST_F(ChatWindowTest, LongAppendsFromWorkersArriveWholeAndApart) {
  const Text first = "\r\n" + Text(65535, 'x') + "\x94\x39\xFC\x36" + Text(70000, 'y') + "\r\n";
  Text second = "\r\n";
  for (int i = 0; i < 20000; ++i) second += "line " + std::to_string(i) + "\r\n";
  constexpr int kShort = 30;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    AppendText(Control::kTranscript, first);
    ++done;
  });
  workers.emplace_back([&] {
    AppendText(Control::kTranscript, second);
    ++done;
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kShort; ++i)
      AppendText(Control::kTranscript, std::string("<").append(std::to_string(i)).append(">"));
    ++done;
  });
  const bool finished = ProcessEventsUntil([&] { return done.load() == 3; });
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(finished);
  const Text shown = GetText(Control::kTranscript);
  EXPECT_NE(shown.find(first), Text::npos) << "the first text was cut";
  EXPECT_NE(shown.find(second), Text::npos) << "the second text was cut";
  std::size_t shorts = 0;
  for (int i = 0; i < kShort; ++i) shorts += 2 + std::to_string(i).size();
  EXPECT_EQ(shown.size(), first.size() + second.size() + shorts);
}

// The growing texts on the real widgets, driven from the UI thread and from
// a worker, as exchanges drive them.
TEST_F(ChatWindowTest, GrowingTextsShowWhatTheirScriptsSay) {
  for (const bool fromAWorker : {false, true}) {
    for (const test::GrowingCase& c : test::GrowingTextCases()) {
      SCOPED_TRACE(std::string(c.name) + (fromAWorker ? " (from a worker)" : ""));
      SetText(Control::kTranscript, "");
      if (fromAWorker) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
          test::RunGrowingSteps(c.steps);
          done = true;
        });
        const bool finished = ProcessEventsUntil([&] { return done.load(); });
        worker.join();
        ASSERT_TRUE(finished);
      } else {
        test::RunGrowingSteps(c.steps);
      }
      EXPECT_TRUE(GetText(Control::kTranscript) == c.shown)
          << PercentEncode(GetText(Control::kTranscript)) << "\nwanted\n"
          << PercentEncode(c.shown);
    }
  }
}

// A worker that grows a text a thousand times a second: the parts show
// before the text ends, and the transcript's text changes far fewer times
// than parts arrive.
TEST_F(ChatWindowTest, AFastGrowingTextShowsSoonInFewChanges) {
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  int changes = 0;
  QObject::connect(transcript->document(), &QTextDocument::contentsChanged, [&] { ++changes; });
  constexpr int kParts = 1000;
  std::atomic<bool> grown{false};
  std::atomic<GrowingText> number{0};
  const auto part = [](int i) { return std::to_string(i).append(1, ' '); };
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    number = AppendGrowingText(Control::kTranscript, "\r\nQ:");
    for (int i = 0; i < kParts; ++i) {
      GrowText(Control::kTranscript, number, part(i));
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    grown = true;
  });
  Text all = "\r\nQ:";
  for (int i = 0; i < kParts; ++i) all += part(i);
  const bool shown =
      ProcessEventsUntil([&] { return grown && GetText(Control::kTranscript) == all; });
  const auto took = std::chrono::steady_clock::now() - start;
  worker.join();
  ASSERT_TRUE(shown) << "the parts never showed without the end";
  // At most one change every kGrowInterval, besides the opening append.
  const auto intervals = took / kGrowInterval + 2;
  EXPECT_LE(changes, intervals + 1) << changes << " changes in " << intervals << " intervals";
  EXPECT_LT(changes, kParts / 10);
  EndGrowingText(Control::kTranscript, number, all + "\r\n");
  EXPECT_TRUE(GetText(Control::kTranscript) == all + "\r\n");
}

// A reader who scrolled up or selected text keeps the view and the
// selection while an answer grows; one at the foot follows it.
TEST_F(ChatWindowTest, GrowingPullsNoReaderAway) {
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  QScrollBar* bar = transcript->verticalScrollBar();
  for (int i = 0; i < 80; ++i)
    AppendText(Control::kTranscript, "\r\nline " + std::to_string(i) + "\r\n");
  const GrowingText growing = AppendGrowingText(Control::kTranscript, "\r\nQ:");
  ASSERT_TRUE(ProcessEventsUntil([&] { return bar->maximum() > 0; }));
  EXPECT_EQ(bar->value(), bar->maximum());
  // At the foot: the view follows.
  GrowText(Control::kTranscript, growing, Text(2000, 'x') + "\r\n");
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return GetText(Control::kTranscript).ends_with(Text(2000, 'x') + "\r\n"); }));
  EXPECT_EQ(bar->value(), bar->maximum());
  // Scrolled up with a selection: both stay.
  bar->setValue(0);
  QTextCursor selection(transcript->document());
  selection.setPosition(3);
  selection.setPosition(9, QTextCursor::KeepAnchor);
  transcript->setTextCursor(selection);
  GrowText(Control::kTranscript, growing, Text(2000, 'y'));
  ASSERT_TRUE(
      ProcessEventsUntil([&] { return GetText(Control::kTranscript).ends_with(Text(2000, 'y')); }));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(transcript->textCursor().selectionStart(), 3);
  EXPECT_EQ(transcript->textCursor().selectionEnd(), 9);
  EndGrowingText(
      Control::kTranscript, growing,
      GetText(Control::kTranscript).substr(GetText(Control::kTranscript).find("\r\nQ:")) + "\r\n");
  EXPECT_EQ(bar->value(), 0);
}

// The exchange in the real window against a service that streams: the
// answer shows while the service is still writing it, the busy picture
// stays until it ends, and the transcript ends as if it came whole.
TEST_F(ChatWindowTest, AStreamedReplyGrowsInTheTranscript) {
  const Text label = Gbk("\r\nQuibo：");
  const Text user = Gbk("\r\n屌丝：") + "hi\r\n";
  std::atomic<bool> partShown{false};
  test::ChatServer streaming([&](const std::string&) {
    ServerReply reply = test::ChunkedReply({"%E4%BD%A0%E5%A5%BD", "%21"},
                                           "Content-Type: text/plain; charset=utf-8\r\n");
    reply.pieces[1].before = [&] {
      // On the server's thread: GetText waits for the UI thread.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!partShown && std::chrono::steady_clock::now() < giveUp) {
        partShown = GetText(Control::kTranscript) == user + label + Gbk("你");
        if (!partShown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    return reply;
  });
  test::SetChatServiceHost(streaming.HostAndPort());
  SetText(Control::kInputBox, "hi");
  OnSendRequested();
  EXPECT_TRUE(WaitForTranscript(user + label + Gbk("你好!") + "\r\n"))
      << PercentEncode(GetText(Control::kTranscript));
  EXPECT_TRUE(partShown);
  EXPECT_TRUE(ProcessEventsUntil([&] { return window_->BusyCount() == 0; }));
}

TEST_F(ChatWindowTest, TheButtonHasTheFocusAtStartAndFocusComesBack) {
  EXPECT_EQ(QApplication::focusWidget(), window_->Widget(Control::kSendButton));

  window_->Widget(Control::kInputBox)->setFocus();
  QWidget other;
  other.setGeometry(10, 10, 100, 100);
  ASSERT_TRUE(test::ShowAndActivate(other));
  window_->activateWindow();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_->isActiveWindow(); }));
  EXPECT_EQ(QApplication::focusWidget(), window_->Widget(Control::kInputBox));
}

TEST_F(ChatWindowTest, EscClosesTheWindowWhicheverControlHasTheFocus) {
  for (Control c : {Control::kTranscript, Control::kInputBox, Control::kSendButton}) {
    window_.reset();
    window_ = std::make_unique<ChatWindow>(ChatEvents{});
    ASSERT_TRUE(test::ShowAndActivate(*window_));
    QWidget* focused = window_->Widget(c);
    focused->setFocus();
    ASSERT_TRUE(ProcessEventsUntil([&] { return focused->hasFocus(); }));
    SCOPED_TRACE(focused->objectName().toStdString());
    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_TRUE(ProcessEventsUntil([&] { return !window_->isVisible(); }));
  }
}

// Runs `inspect` on the message box once it is up, then closes it.
void WhenMessageBoxShows(const std::function<void(QMessageBox&)>& inspect) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, inspect] {
    QMessageBox* box = OpenMessageBox();
    if (box == nullptr || !box->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    inspect(*box);
  });
  poll->start(10);
}

TEST_F(ChatWindowTest, AnEmptyInputShowsTheMessageBox) {
  bool seen = false;
  WhenMessageBoxShows([&](QMessageBox& box) {
    seen = true;
    EXPECT_EQ(box.text(), QString::fromUtf16(u"说点什么吧！"));
    EXPECT_EQ(box.windowTitle(), QString::fromUtf16(u"提示"));
    EXPECT_EQ(box.icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box.parentWidget(), nullptr);
    ASSERT_EQ(box.buttons().size(), 1);
    EXPECT_EQ(box.standardButton(box.buttons()[0]), QMessageBox::Ok);
    EXPECT_EQ(QApplication::activeModalWidget(), &box);
    // The skin reaches the box's button: its frame has the scheme's colour.
    QAbstractButton* ok = box.buttons()[0];
    const QImage shot = ok->grab().toImage();
    EXPECT_EQ(shot.pixelColor(0, shot.height() / 2), QColor(164, 185, 127));
    ok->click();
  });
  QTest::mouseClick(window_->Widget(Control::kSendButton), Qt::LeftButton);
  EXPECT_TRUE(seen);
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_EQ(GetText(Control::kTranscript), "");
  EXPECT_FALSE(window_->Widget(Control::kBusyPicture)->isVisible());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ChatWindowTest, AClickSendsTheMessageAndTheReplyJoinsTheTranscript) {
  server_.HoldReplies();
  SetText(Control::kInputBox, Gbk("你好 hi"));
  QTest::mouseClick(window_->Widget(Control::kSendButton), Qt::LeftButton);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server_.Requests().size() == 1; }));
  EXPECT_EQ(server_.Bodies()[0], "para=%E4%BD%A0%E5%A5%BD%20%68%69");

  // While the request is out the busy picture shows and animates.
  auto* picture = static_cast<BusyPicture*>(window_->Widget(Control::kBusyPicture));
  ASSERT_TRUE(ProcessEventsUntil([&] { return picture->isVisible(); }));
  ASSERT_NE(picture->movie(), nullptr);
  EXPECT_EQ(picture->movie()->state(), QMovie::Running);
  const int firstFrame = picture->movie()->currentFrameNumber();
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return picture->movie()->currentFrameNumber() != firstFrame; }));
  EXPECT_EQ(GetText(Control::kInputBox), "");

  server_.ReleaseReply(0);
  const Text message = Gbk("你好 hi");
  EXPECT_TRUE(WaitForTranscript(Gbk("\r\n屌丝：") + message + "\r\n" + Gbk("\r\nQuibo：") +
                                message + "\r\n"))
      << GetText(Control::kTranscript);
  EXPECT_TRUE(ProcessEventsUntil([&] { return !picture->isVisible(); }));
  EXPECT_EQ(picture->movie()->state(), QMovie::NotRunning);
}

TEST_F(ChatWindowTest, AnOpenCompositionIsCommittedAndSent) {
  QWidget* input = window_->Widget(Control::kInputBox);
  input->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return input->hasFocus(); }));
  QInputMethodEvent typed;
  typed.setCommitString(QStringLiteral("a"));
  QCoreApplication::sendEvent(input, &typed);
  QInputMethodEvent composing(QString::fromUtf16(u"你"), {});
  QCoreApplication::sendEvent(input, &composing);

  OnSendRequested();
  ASSERT_TRUE(ProcessEventsUntil([&] { return server_.Requests().size() == 1; }));
  EXPECT_EQ(server_.Bodies()[0], "para=%61%E4%BD%A0");
}

TEST_F(ChatWindowTest, TheSkinFramesEditBoxesAndASecondCallReplacesIt) {
  struct Case {
    int scheme;
    QColor frame;
  } cases[] = {
      {2, QColor(164, 185, 127)},
      {1, QColor(127, 157, 185)},
      {3, QColor(185, 164, 127)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    EnableControlSkin(c.scheme);
    for (Control box : {Control::kTranscript, Control::kInputBox}) {
      const QImage shot = window_->Widget(box)->grab().toImage();
      EXPECT_EQ(shot.pixelColor(0, shot.height() / 2), c.frame);
      EXPECT_EQ(shot.pixelColor(shot.width() / 2, 0), c.frame);
    }
  }
  // The picture box keeps its own look: white to its edge, no frame.
  auto* picture = window_->Widget(Control::kBusyPicture);
  EXPECT_EQ(static_cast<QLabel*>(picture)->movie(), nullptr) << "a picture never shown is not read";
  const QImage shot = picture->grab().toImage();
  EXPECT_EQ(shot.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(0, shot.height() / 2), QColor(Qt::white));
}

TEST_F(ChatWindowTest, SelectionShowsOnlyInTheFocusedBox) {
  auto* transcript = static_cast<QPlainTextEdit*>(window_->Widget(Control::kTranscript));
  AppendText(Control::kTranscript, Text(200, 'W'));
  transcript->selectAll();
  const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
  const auto highlighted = [&] {
    const QImage shot = transcript->viewport()->grab().toImage();
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) count += shot.pixelColor(x, y) == highlight;
    }
    return count;
  };
  transcript->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return transcript->hasFocus(); }));
  EXPECT_GT(highlighted(), 100);
  window_->Widget(Control::kSendButton)->setFocus();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !transcript->hasFocus(); }));
  EXPECT_EQ(highlighted(), 0);
}

// Saves the window as drawn to app/artifacts/ in the build tree, for a person
// to look at; checks what a glance would: the spinner over the transcript.
TEST_F(ChatWindowTest, TheWindowAsDrawnShowsTheSpinnerOverTheTranscript) {
  server_.HoldReplies();
  SetText(Control::kInputBox, Gbk("今天天气怎么样？ hello"));
  QTest::mouseClick(window_->Widget(Control::kSendButton), Qt::LeftButton);
  ASSERT_TRUE(ProcessEventsUntil([&] { return server_.Requests().size() == 1; }));
  SetText(Control::kInputBox, Gbk("下一句"));
  QWidget* picture = window_->Widget(Control::kBusyPicture);
  ASSERT_TRUE(ProcessEventsUntil([&] { return picture->isVisible(); }));

  const QImage shot = window_->grab().toImage();
  const QString folder = QStringLiteral(QT_TESTCASE_BUILDDIR "/artifacts");
  QDir().mkpath(folder);
  EXPECT_TRUE(shot.save(folder + QStringLiteral("/chat_window.png")));

  int grey = 0;
  const QRect area = picture->geometry();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      grey += c.red() == c.green() && c.green() == c.blue() && c.red() < 230;
    }
  }
  EXPECT_GT(grey, 300) << "no spinner drawn in the busy picture";
  server_.ReleaseReply(0);
  EXPECT_TRUE(ProcessEventsUntil([&] { return !picture->isVisible(); }));
}

// A menu entry or button text as a person reads it: no accelerator mark, no
// shortcut after a tab. "复制(&C)\tCtrl+C" reads "复制".
QString AsRead(QString text) {
  text = text.left(text.indexOf(u'\t') < 0 ? text.size() : text.indexOf(u'\t'));
  text.remove(QRegularExpression(QStringLiteral("\\(&.\\)")));
  return text.remove(u'&');
}

TEST_F(ChatWindowTest, StandardTextsFollowTheLocaleAndTheBoxShowsItsWholeCaption) {
  const struct {
    const char* locale;
    bool translated;
    QString ok, copy, selectAll;
  } cases[] = {
      {"zh_CN", true, QString::fromUtf16(u"确定"), QString::fromUtf16(u"复制"),
       QString::fromUtf16(u"全选")},
      {"C", false, QStringLiteral("OK"), QStringLiteral("Copy"), QStringLiteral("Select All")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(LoadQtTranslations(QLocale(QString::fromLatin1(c.locale))), c.translated);
    std::unique_ptr<QMenu> menu(static_cast<QPlainTextEdit*>(window_->Widget(Control::kInputBox))
                                    ->createStandardContextMenu());
    QStringList entries;
    for (QAction* action : menu->actions()) entries << AsRead(action->text());
    EXPECT_TRUE(entries.contains(c.copy)) << entries.join(u'|').toStdString();
    EXPECT_TRUE(entries.contains(c.selectAll)) << entries.join(u'|').toStdString();
    bool seen = false;
    WhenMessageBoxShows([&](QMessageBox& box) {
      seen = true;
      ASSERT_EQ(box.buttons().size(), 1);
      EXPECT_EQ(AsRead(box.buttons()[0]->text()), c.ok);
      // The caption in the title font, and room for a title bar's icon and
      // close box beside it.
      const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
      EXPECT_GE(box.width(), title.horizontalAdvance(box.windowTitle()) + 96) << box.width();
      box.buttons()[0]->click();
    });
    QTest::mouseClick(window_->Widget(Control::kSendButton), Qt::LeftButton);
    EXPECT_TRUE(seen);
  }
}

TEST_F(ChatWindowTest, AccessibleNamesAreWhatAPersonSees) {
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(window_.get());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), window_->windowTitle());
  QAccessibleInterface* button =
      QAccessible::queryAccessibleInterface(window_->Widget(Control::kSendButton));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("send"));
  EXPECT_EQ(button->text(QAccessible::Description), QString::fromUtf16(u"发送"));
}

// The bar as it shows, over a colour no style uses.
QImage Drawn(QScrollBar& bar) {
  QImage image(bar.size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  bar.render(&image);
  return image;
}

TEST(BandedScrollBarStyleTest, DrawsEveryPixelAsTheApplicationStyleDoes) {
  struct Case {
    Qt::Orientation orientation;
    QSize size;
    int maximum;
    int value;
  } cases[] = {
      {Qt::Vertical, {16, 358}, 0, 0},       // the transcript's bar with nothing to scroll
      {Qt::Vertical, {16, 358}, 1000, 0},    // at the top
      {Qt::Vertical, {16, 358}, 1000, 517},  // the slider across a band's edge
      {Qt::Vertical, {16, 358}, 1000, 1000},
      {Qt::Vertical, {16, BandedScrollBarStyle::kBandRows}, 100, 50},
      {Qt::Vertical, {16, 2 * BandedScrollBarStyle::kBandRows + 1}, 100, 100},
      {Qt::Horizontal, {300, 16}, 100, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size.width() << "x" << c.size.height()
                                    << " maximum " << c.maximum << " value " << c.value);
    BandedScrollBarStyle style(QApplication::style()->name());
    QScrollBar plain(c.orientation);
    QScrollBar banded(c.orientation);
    banded.setStyle(&style);
    for (QScrollBar* bar : {&plain, &banded}) {
      bar->resize(c.size);
      bar->setRange(0, c.maximum);
      bar->setPageStep(100);
      bar->setValue(c.value);
    }
    EXPECT_TRUE(Drawn(banded) == Drawn(plain));
  }
}

}  // namespace
}  // namespace quibo
