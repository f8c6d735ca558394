// Pieces of header text: the text between two markers, and a header line's
// value. Positions are 1-based; searches that ignore case fold ASCII letters
// only.
#pragma once

#include "text/types.h"

namespace quibo {

// The text between the first `startMarker` at or after `startPosition` (1 or
// less: from the first byte) and the next `endMarker` after it; empty when
// either is missing. In both markers "#引号" (GBK) stands for a quotation
// mark: TextBetween("a=\"x\"", "=#引号", "#引号") == "x". An empty start marker is
// found at the search's start: TextBetween("k: v", "", ":") == "k".
[[nodiscard]] Text TextBetween(const Text& text, const Text& startMarker, const Text& endMarker,
                               Index startPosition = 0, bool caseSensitive = false);

// The value after the first ":", spaces at both ends removed; no ":" gives
// the empty text. HeaderValue("Location: http://a/b") == "http://a/b".
[[nodiscard]] Text HeaderValue(const Text& line);

}  // namespace quibo
