#include "app/platform/growing_text.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <map>
#include <set>

#include "app/platform/display_text.h"
#include "app/platform/long_paragraphs.h"
#include "app/platform/ui_thread.h"
#include "base/mutex.h"

namespace quibo {
namespace {

using Clock = std::chrono::steady_clock;

// A growing text as the UI thread keeps it.
struct Kept {
  QPointer<QPlainTextEdit> box;
  QTextCursor start;  // moves on when text is inserted at its place
  QTextCursor end;    // keeps its place when text is inserted there
  Text shown;         // what it holds
  Clock::time_point lastShown;
};

// UI thread only.
std::map<GrowingText, Kept>& KeptTexts() {
  static std::map<GrowingText, Kept> kept;
  return kept;
}

// The parts workers queue, and the growing texts a showing is due for.
struct Queue {
  Mutex lock;
  std::map<GrowingText, Text> waiting QUIBO_GUARDED_BY(lock);
  std::set<GrowingText> due QUIBO_GUARDED_BY(lock);
};

Queue& TheQueue() {
  static Queue* const queue = new Queue();  // workers may queue until the process ends
  return *queue;
}

// What is queued for `number`, but a CR at its end: the LF that may follow it
// in the next part makes one line break with it, not two.
Text TakeWaiting(GrowingText number, bool all) {
  Queue& queue = TheQueue();
  MutexLock guard(queue.lock);
  queue.due.erase(number);
  const auto found = queue.waiting.find(number);
  if (found == queue.waiting.end()) return {};
  Text taken = std::move(found->second);
  queue.waiting.erase(found);
  if (!all && taken.ends_with('\r')) {
    taken.pop_back();
    queue.waiting[number] = Text(1, '\r');
  }
  return taken;
}

// Inserts `display` at the end of `kept`. The view follows the text only
// when it was at the foot of the transcript with the caret at the end and
// nothing selected, so that growing never pulls a reader away.
void InsertAtEnd(Kept& kept, QStringView display) {
  QPlainTextEdit& box = *kept.box;
  QScrollBar& bar = *box.verticalScrollBar();
  const QTextCursor caret = box.textCursor();
  const bool atFoot = bar.value() == bar.maximum();
  const bool caretAtEnd = !caret.hasSelection() && caret.atEnd();
  QTextCursor at(box.document());
  at.setPosition(kept.end.position());
  InsertLongParagraphs(box, at, display);
  kept.end.setPosition(at.position());
  if (caretAtEnd) box.moveCursor(QTextCursor::End);
  if (atFoot) bar.setValue(bar.maximum());
}

void Show(GrowingText number) {
  const auto found = KeptTexts().find(number);
  const Text more = TakeWaiting(number, false);
  if (found == KeptTexts().end() || !found->second.box) return;
  Kept& kept = found->second;
  kept.lastShown = Clock::now();
  if (more.empty()) return;
  InsertAtEnd(kept, ToDisplayText(more));
  kept.shown += more;
}

// Shows what is queued for `number` now, or once kGrowInterval has passed
// since it last showed.
void ShowSoon(GrowingText number) {
  const auto found = KeptTexts().find(number);
  if (found == KeptTexts().end() || !found->second.box) {
    (void)TakeWaiting(number, true);
    return;
  }
  const auto wait = found->second.lastShown + kGrowInterval - Clock::now();
  if (wait <= Clock::duration::zero()) {
    Show(number);
    return;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  QTimer::singleShot(ms, found->second.box.data(), [number] { Show(number); });
}

}  // namespace

void KeepGrowingText(QPlainTextEdit& box, GrowingText number, QTextCursor start, QTextCursor end,
                     const Text& given) {
  end.setKeepPositionOnInsert(true);
  KeptTexts()[number] = {&box, std::move(start), std::move(end), given, Clock::now()};
}

void QueueGrowth(GrowingText number, const Text& more) {
  Queue& queue = TheQueue();
  {
    MutexLock guard(queue.lock);
    queue.waiting[number] += more;
    if (!queue.due.insert(number).second) return;  // a showing is on its way
  }
  if (!PostToUiThread([number] { ShowSoon(number); })) (void)TakeWaiting(number, true);
}

bool EndGrowingTextHere(GrowingText number, const Text& whole) {
  // What is still queued is part of `whole`, or `whole` replaces it all.
  (void)TakeWaiting(number, true);
  const auto found = KeptTexts().find(number);
  if (found == KeptTexts().end()) return false;
  Kept kept = std::move(found->second);
  KeptTexts().erase(found);
  if (!kept.box) return true;
  Text rest = whole;
  if (whole.starts_with(kept.shown)) {
    rest.erase(0, kept.shown.size());
  } else {
    QTextCursor range(kept.box->document());
    range.setPosition(kept.start.position());
    range.setPosition(kept.end.position(), QTextCursor::KeepAnchor);
    range.removeSelectedText();
  }
  QString display = ToDisplayText(rest);
  // An entry that opens and closes with a line break keeps its closing break
  // within its paragraph, as appended entries do.
  if (whole.starts_with("\r\n") && display.endsWith(u'\n')) display.back() = QChar::LineSeparator;
  InsertAtEnd(kept, display);
  return true;
}

void ForgetGrowingTexts(const QPlainTextEdit& box) {
  std::erase_if(KeptTexts(), [&box](const auto& entry) { return entry.second.box == &box; });
}

}  // namespace quibo
