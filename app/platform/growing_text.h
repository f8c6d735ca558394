// The growing texts of controls.h in the transcript: where each stands, and
// the parts that workers queue for it, shown a few dozen times a second at
// most, so that a fast writer never floods the UI thread. Each growing text
// is kept between two cursors: the one at its start moves with what is
// inserted at its place (a growing text before it growing), the one at its
// end stays put when a later entry is appended there.
#pragma once

#include <QTextCursor>
#include <chrono>

#include "app/controls.h"
#include "text/types.h"

class QPlainTextEdit;

namespace quibo {

// How often a growing text shows what was queued for it, at most.
inline constexpr std::chrono::milliseconds kGrowInterval{40};

// UI thread: `box`'s text from `start` to `end` is growing text `number`,
// holding `given`.
void KeepGrowingText(QPlainTextEdit& box, GrowingText number, QTextCursor start, QTextCursor end,
                     const Text& given);

// Any thread: `more` goes after what growing text `number` holds, soon.
void QueueGrowth(GrowingText number, const Text& more);

// UI thread: ends growing text `number` as `whole` (see EndGrowingText); false
// when it is not kept (never was, or its box's text was replaced since).
[[nodiscard]] bool EndGrowingTextHere(GrowingText number, const Text& whole);

// UI thread: `box`'s text was replaced; its growing texts are gone with it.
void ForgetGrowingTexts(const QPlainTextEdit& box);

}  // namespace quibo
