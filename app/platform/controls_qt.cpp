// The control operations on the Qt widgets of ChatWindow.
#include <QApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/controls.h"
#include "app/platform/chat_window.h"
#include "app/platform/composition.h"
#include "app/platform/display_text.h"
#include "app/platform/growing_text.h"
#include "app/platform/long_paragraphs.h"
#include "app/platform/message_box.h"
#include "app/platform/skin.h"
#include "app/platform/ui_thread.h"

namespace quibo {
namespace {

QWidget* WidgetOf(Control control) {
  ChatWindow* window = CurrentChatWindow();
  return window != nullptr ? window->Widget(control) : nullptr;
}

// A composition still open when the box is read is committed first, so that
// half-composed text is sent, not lost. The button hands its send to the
// input method first (SendAfterInputMethod), which commits as Enter does;
// this is for what is left: a press from another window, or an input method
// that did not answer. Each step runs only while the composition is still
// open, so that the text is committed once: QInputMethod::commit() (which
// fcitx5-qt before 5.0.17 ignores), then reset() (on which fcitx5-qt commits
// its copy), and only then the shown text by ourselves (no input method).
void CommitComposition(QPlainTextEdit& box) {
  if (box.hasFocus()) QGuiApplication::inputMethod()->commit();
  if (!HasOpenComposition(box)) return;
  if (box.hasFocus()) QGuiApplication::inputMethod()->reset();
  if (!HasOpenComposition(box)) return;
  const QTextLayout* layout = box.textCursor().block().layout();
  QInputMethodEvent commit;
  commit.setCommitString(layout->preeditAreaText());
  QCoreApplication::sendEvent(&box, &commit);
}

QString DisplayTextOf(QWidget* widget) {
  if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
    if (!box->isReadOnly()) CommitComposition(*box);
    return RawTextOf(*box->document());
  }
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
  return {};
}

void SetDisplayText(QWidget* widget, const QString& text) {
  if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
    box->setPlainText(text);
    ForgetLongParagraphs(*box->document());
    ForgetGrowingTexts(*box);
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    line->setText(text);
  }
}

// Qt keeps a layout for every paragraph of an edit box, some 500 bytes. A
// transcript entry, "\r\n...\r\n", stays one paragraph when its closing break
// is a line separator, which shows, reads back and copies as the same break;
// an entry then costs about 60% of the memory. Only an entry that opens with
// a break gets it, so a paragraph never holds more than two appends. Many
// entries appended at once (a restored transcript) are split the same way:
// the break before each entry's opening break closes the entry before it.
bool EndsAsOneParagraph(QStringView display) {
  return display.size() >= 2 && display.front() == u'\n' && display.back() == u'\n';
}

// The closing breaks of the entries before the last one in `display` made
// line separators (the last one's is made so by SettleBreaks).
void CloseEarlierEntries(QString& display) {
  for (qsizetype i = 0; i + 1 < display.size(); ++i) {
    if (display[i] == u'\n' && display[i + 1] == u'\n') display[i] = QChar::LineSeparator;
  }
}

// Short entries share a paragraph too: Qt's cost to insert text, and to hold
// it, is mostly a cost per paragraph, so a restored transcript of thousands of
// entries would otherwise hold up the window's first paint. An entry's opening
// break becomes a line separator when the paragraph before it ends an entry
// and, with the entry's first line, stays within kSharedParagraph characters.
// The rule reads only the text before and the line after, so entries appended
// one at a time and all at once end up in the same paragraphs. The limit is
// small because the box's scroll bar counts a paragraph not yet laid out as
// one line.
constexpr qsizetype kSharedParagraph = 128;

// Whether the paragraph that starts at `from` holds at most `room` characters.
bool ParagraphFits(QStringView display, qsizetype from, qsizetype room) {
  const qsizetype end = std::min(display.size(), from + room + 1);
  for (qsizetype i = from; i < end; ++i) {
    if (BreaksParagraph(display[i])) return true;
  }
  return end - from <= room;
}

// `before` is the character the text follows (none: 0), and `held` the
// characters of the paragraph it goes on.
void ShareParagraphs(QString& display, QChar before, qsizetype held) {
  for (qsizetype i = 0; i < display.size(); ++i) {
    if (display[i] == u'\n' && before == QChar::LineSeparator &&
        ParagraphFits(display, i + 1, kSharedParagraph - held - 1)) {
      display[i] = QChar::LineSeparator;
    }
    before = display[i];
    held = BreaksParagraph(before) ? 0 : held + 1;
  }
}

// `display` as `widget` will hold it after its current text: in an edit box,
// a closing break that stays within its entry's paragraph made a line
// separator, and short entries sharing paragraphs.
void SettleBreaks(QWidget* widget, QString& display, bool oneParagraph) {
  auto* edit = qobject_cast<QPlainTextEdit*>(widget);
  if (edit == nullptr) return;
  if (oneParagraph) display.back() = QChar::LineSeparator;
  const QTextDocument& document = *edit->document();
  const int count = document.characterCount();  // the text and its final paragraph mark
  ShareParagraphs(display, count > 1 ? document.characterAt(count - 2) : QChar(),
                  LastParagraphLength(document));
}

// One step of an append: `display` goes after the box's text.
void AppendDisplayText(QWidget* widget, QStringView display) {
  if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
    QTextCursor end(edit->document());
    end.movePosition(QTextCursor::End);
    edit->setTextCursor(end);
    edit->ensureCursorVisible();
    // The transcript keeps no undo history; any other box would record
    // this insertion only if undo were on for it.
    AppendLongParagraphs(*edit, display);
    end.movePosition(QTextCursor::End);
    edit->setTextCursor(end);
    edit->ensureCursorVisible();
    // The caret sits on the last line; show that line's foot too.
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    line->end(false);
    line->insert(display.toString());
  }
}

// The most characters one step of an append from a worker carries: each step
// is one turn of the UI thread, so a long reply lets the window paint and
// take keys between its steps.
constexpr qsizetype kAppendStep = 64 * 1024;

// Every append from a worker holds this for all its steps, so no other
// worker's text lands between them. (The UI thread itself never waits for
// it: it must stay free to carry the steps out.)
std::mutex g_appending;

// Called on the UI thread right after the last step of an append, with the
// widget and, in an edit box, a cursor at the appended text's start that
// moves on with text inserted at its place.
using AfterAppend = std::function<void(QWidget*, QTextCursor start)>;

// Appends `text` to `box`: from a worker in steps of at most kAppendStep
// characters, each one turn of the UI thread.
void AppendInSteps(Control box, const Text& text, const AfterAppend& after) {
  QString display = ToDisplayText(text);
  const bool oneParagraph = after == nullptr && EndsAsOneParagraph(display);
  if (oneParagraph) CloseEarlierEntries(display);
  QTextCursor start;
  auto step = [&](qsizetype from, qsizetype size) {
    QWidget* widget = WidgetOf(box);
    auto* edit = qobject_cast<QPlainTextEdit*>(widget);
    const int before = edit != nullptr ? edit->document()->characterCount() - 1 : 0;
    // Settled against the box as the append finds it: no other append
    // comes between its steps. Settling changes characters, never their count.
    if (from == 0) SettleBreaks(widget, display, oneParagraph);
    AppendDisplayText(widget, QStringView(display).sliced(from, size));
    if (from == 0 && edit != nullptr && after) {
      start = QTextCursor(edit->document());
      start.setPosition(before);
    }
    if (from + size == display.size() && after) after(widget, start);
  };
  if (OnTheUiThread()) {
    step(0, display.size());
    return;
  }
  std::lock_guard hold(g_appending);
  qsizetype from = 0;
  do {
    qsizetype size = std::min(kAppendStep, display.size() - from);
    if (from + size < display.size() && display[from + size - 1].isHighSurrogate()) {
      ++size;  // the two halves of a pair stay together
    }
    OnUiThread([&] { step(from, size); });
    from += size;
  } while (from < display.size());
}

}  // namespace

Text GetText(Control box) {
  return FromDisplayText(OnUiThread([box] { return DisplayTextOf(WidgetOf(box)); }));
}

Text TakeText(Control box) {
  return FromDisplayText(OnUiThread([box] {
    QWidget* widget = WidgetOf(box);
    QString text = DisplayTextOf(widget);
    if (!text.isEmpty()) SetDisplayText(widget, QString());
    return text;
  }));
}

void SetText(Control box, const Text& text) {
  const QString display = ToDisplayText(text);
  OnUiThread([box, &display] { SetDisplayText(WidgetOf(box), display); });
}

void SetVisible(Control control, bool visible) {
  OnUiThread([control, visible] {
    if (QWidget* widget = WidgetOf(control)) widget->setVisible(visible);
  });
}

void AppendText(Control box, const Text& text) {
  AppendInSteps(box, text, nullptr);
}

GrowingText AppendGrowingText(Control box, const Text& text) {
  static std::atomic<GrowingText> last{0};
  const GrowingText number = ++last;
  // A CR at the end waits, as in every part: an LF may follow it.
  const bool endsInCr = text.ends_with('\r');
  const Text shown = endsInCr ? text.substr(0, text.size() - 1) : text;
  bool kept = false;
  AppendInSteps(box, shown, [&](QWidget* widget, QTextCursor start) {
    auto* edit = qobject_cast<QPlainTextEdit*>(widget);
    if (edit == nullptr) return;
    QTextCursor end(edit->document());
    end.movePosition(QTextCursor::End);
    KeepGrowingText(*edit, number, std::move(start), std::move(end), shown);
    kept = true;
  });
  if (!kept) return 0;
  if (endsInCr) QueueGrowth(number, "\r");
  return number;
}

void GrowText(Control, GrowingText growing, const Text& more) {
  if (growing != 0 && !more.empty()) QueueGrowth(growing, more);
}

void EndGrowingText(Control box, GrowingText growing, const Text& whole) {
  if (!OnUiThread([&] { return EndGrowingTextHere(growing, whole); })) AppendText(box, whole);
}

int ChangeBusyCount(Control picture, int change) {
  return OnUiThread([picture, change] {
    ChatWindow* window = CurrentChatWindow();
    if (window == nullptr) return 0;
    const int count = window->AddToBusyCount(change);
    if (QWidget* widget = window->Widget(picture)) widget->setVisible(count > 0);
    return count;
  });
}

WindowId WindowHandle(Control control) {
  return OnUiThread([control]() -> WindowId {
    QWidget* widget = WidgetOf(control);
    return widget != nullptr ? static_cast<WindowId>(widget->internalWinId()) : 0;
  });
}

void ShowMessageBox(const Text& text, const Text& caption) {
  const QString shownText = ToDisplayText(text);
  const QString shownCaption = ToDisplayText(caption);
  OnUiThread([&] { ShowModalMessageBox(shownText, shownCaption); });
}

bool StartThread(std::function<void()> routine) {
  try {
    std::thread(std::move(routine)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void EnableControlSkin(int scheme) {
  OnUiThread([scheme] {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
      app->setStyleSheet(SkinStyleSheet(scheme));
    }
  });
}

}  // namespace quibo
