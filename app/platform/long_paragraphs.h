// Paragraphs of any length in a plain-text edit box, at a cost that grows
// with their length rather than its square. Qt lays a paragraph out whole
// whenever any of it shows, and its line breaking slows with the square of a
// run without break opportunities, so a 1 MB line would freeze the window for
// many seconds. A long paragraph is therefore held as several blocks of at
// most kLongestBlock characters, each block after the first marked as
// continuing the line before it. Every block but the last ends exactly where
// the paragraph's own line wrap ends a line, so the paragraph shows as if it
// were one; its text reads back, and copies, with no break at those seams.
#pragma once

#include <QString>
#include <QStringView>

class QMimeData;
class QPlainTextEdit;
class QTextDocument;
class QTextCursor;

namespace quibo {

// The most characters a block holds before the paragraph goes on in a new one.
inline constexpr qsizetype kLongestBlock = 1024;

// Whether QTextCursor::insertText starts a new paragraph at `c`.
[[nodiscard]] inline bool BreaksParagraph(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator;
}

// Inserts `text` at the end of `box`'s text, as one undo step. "\n", "\r" and
// U+2029 break paragraphs, as QTextCursor::insertText takes them; U+2028
// breaks a line within its paragraph.
void AppendLongParagraphs(QPlainTextEdit& box, QStringView text);

// Inserts `text` at `at`, a place in `box`'s text (an end of a block, as a
// text that grows in place has it), in the same way; `at` moves to the end
// of what it inserted.
void InsertLongParagraphs(QPlainTextEdit& box, QTextCursor& at, QStringView text);

// The characters of `document`'s last paragraph, over all the blocks it is
// held in.
[[nodiscard]] qsizetype LastParagraphLength(const QTextDocument& document);

// The text of `document` with U+2029 between paragraphs, as
// QTextDocument::toRawText gives it, the seams of long paragraphs left out.
[[nodiscard]] QString RawTextOf(const QTextDocument& document);

// The text between the cursor's anchor and position, the same way ("\n"
// between paragraphs, the seams of long paragraphs left out), as a copy of
// the selection should hold it.
[[nodiscard]] QString SelectedTextOf(const QTextCursor& selection);

// Forgets that `document` holds long paragraphs, once its text has been
// replaced wholesale (setPlainText) and holds none.
void ForgetLongParagraphs(QTextDocument& document);

}  // namespace quibo
