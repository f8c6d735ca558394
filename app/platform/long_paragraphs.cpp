#include "app/platform/long_paragraphs.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>

namespace quibo {
namespace {

// Marks a block that goes on with the line of the block before it.
constexpr int kContinuesLine = QTextFormat::UserProperty + 0x5131;
// Set on a document once any block in it continues a line; until then its
// text reads back the quick way.
constexpr char kHasSeams[] = "quiboLongParagraphs";

bool HasSeams(const QTextDocument& document) {
  return document.property(kHasSeams).toBool();
}

bool ContinuesLine(const QTextBlock& block) {
  return block.blockFormat().boolProperty(kContinuesLine);
}

// The width the box's lines wrap at, as its plain-text layout takes it; 0
// when they do not wrap.
qreal WrapWidth(const QPlainTextEdit& box) {
  if (box.document()->defaultTextOption().wrapMode() == QTextOption::NoWrap ||
      box.lineWrapMode() != QPlainTextEdit::WidgetWidth) {
    return 0;
  }
  return std::max(box.viewport()->width() - 2 * box.document()->documentMargin(), qreal(0));
}

// Where the last line starts that `text` makes when laid out alone as a
// paragraph of `document`; 0 when it makes one line. Lines are broken
// greedily, each from its own start, so every line before the last is a line
// that the paragraph the text begins makes too.
qsizetype LastLineStart(const QString& text, const QTextDocument& document, qreal width) {
  QTextLayout layout(text, document.defaultFont());
  layout.setTextOption(document.defaultTextOption());
  layout.beginLayout();
  qsizetype start = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    start = line.textStart();
  }
  layout.endLayout();
  return start;
}

// Never between the two halves of a surrogate pair.
qsizetype WholeCharacters(QStringView text, qsizetype cut) {
  if (cut > 0 && cut < text.size() && text[cut - 1].isHighSurrogate() &&
      text[cut].isLowSurrogate()) {
    return cut > 1 ? cut - 1 : cut + 1;
  }
  return cut;
}

// Inserts `run`, which breaks no paragraph, at `at`, starting continuation
// blocks as the block fills. The characters after `at` in its block (none
// at the end of a block) move on with what follows.
void InsertRun(const QPlainTextEdit& box, QTextCursor& at, QStringView run) {
  QTextDocument& document = *at.document();
  qsizetype held = at.positionInBlock();  // characters before `at` in its block
  while (held + run.size() > kLongestBlock) {
    const qsizetype room = std::max<qsizetype>(kLongestBlock - held, 0);
    qsizetype cut = 0;
    if (const qreal width = WrapWidth(box); room > 0 && width > 0) {
      const QString piece = at.block().text().left(held) + run.left(room).toString();
      cut = LastLineStart(piece, document, width) - held;
    }
    if (cut <= 0) cut = room;  // no line starts in the new text: the block is simply full
    cut = WholeCharacters(run, cut);
    at.insertText(run.left(cut).toString());
    QTextBlockFormat continuation;
    continuation.setProperty(kContinuesLine, true);
    at.insertBlock(continuation);
    document.setProperty(kHasSeams, true);
    run = run.mid(cut);
    held = 0;
  }
  at.insertText(run.toString());
}

// `text` as a copy gives it: line and paragraph breaks as "\n", no-break
// spaces as spaces (as QTextDocumentFragment::toPlainText does).
QString AsCopied(QString text) {
  for (QChar& c : text) {
    if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u'\n';
    if (c == QChar::Nbsp) c = u' ';
  }
  return text;
}

// Whether `text` goes in with one insertion: its paragraphs each fit in a
// block (the first after the `held` characters already in the last one), and
// it holds no character that QTextCursor::insertText breaks a paragraph at
// and this file does not ('\r' before '\n' is one break there, two here;
// the frame marks are breaks there only).
bool FitsAsItIs(QStringView text, qsizetype held) {
  qsizetype length = held;
  for (const QChar c : text) {
    if (c == u'\n' || c == QChar::ParagraphSeparator) {
      length = 0;
    } else if (c == u'\r' || c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1 ||
               ++length > kLongestBlock) {
      return false;
    }
  }
  return true;
}

}  // namespace

void AppendLongParagraphs(QPlainTextEdit& box, QStringView text) {
  QTextCursor end(box.document());
  end.movePosition(QTextCursor::End);
  InsertLongParagraphs(box, end, text);
}

void InsertLongParagraphs(QPlainTextEdit& box, QTextCursor& at, QStringView text) {
  // One edit: the layout hears of the change once, and lays out only the
  // blocks that show.
  at.beginEditBlock();
  // Many short entries at once (a restored transcript): one insertion costs
  // far less than one a paragraph. Its new blocks take the format of the
  // block it starts in, which must not be a continuation's.
  if (!ContinuesLine(at.block()) && FitsAsItIs(text, at.positionInBlock())) {
    at.insertText(text.toString());
    at.endEditBlock();
    return;
  }
  for (;;) {
    const auto stop = std::find_if(text.begin(), text.end(), BreaksParagraph);
    InsertRun(box, at, text.first(stop - text.begin()));
    if (stop == text.end()) break;
    // A plain format: a new paragraph never inherits the mark of a
    // continuation block.
    at.insertBlock(QTextBlockFormat());
    text = text.sliced(stop - text.begin() + 1);
  }
  at.endEditBlock();
}

qsizetype LastParagraphLength(const QTextDocument& document) {
  qsizetype length = 0;
  for (QTextBlock block = document.lastBlock(); block.isValid(); block = block.previous()) {
    length += block.length() - 1;
    if (!ContinuesLine(block)) break;
  }
  return length;
}

QString RawTextOf(const QTextDocument& document) {
  if (!HasSeams(document)) return document.toRawText();
  QString text;
  text.reserve(document.characterCount());
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (block != document.begin() && !ContinuesLine(block)) text += QChar::ParagraphSeparator;
    text += block.text();
  }
  return text;
}

QString SelectedTextOf(const QTextCursor& selection) {
  const QTextDocument& document = *selection.document();
  if (!HasSeams(document)) return AsCopied(selection.selectedText());
  const int from = selection.selectionStart();
  const int to = selection.selectionEnd();
  QString text;
  for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() <= to;
       block = block.next()) {
    if (block.position() > from && !ContinuesLine(block)) text += u'\n';
    const int start = std::max(from - block.position(), 0);
    const int stop = std::min(to - block.position(), block.length() - 1);
    if (stop > start) text += block.text().mid(start, stop - start);
  }
  return AsCopied(text);
}

void ForgetLongParagraphs(QTextDocument& document) {
  document.setProperty(kHasSeams, false);
}

}  // namespace quibo
