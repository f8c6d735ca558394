#include "web/header_text.h"

#include "text/primitives.h"

namespace quibo {
namespace {

// "#引号" in GBK: it stands for a quotation mark inside a marker, where a
// quotation mark itself could not be written.
constexpr char kQuoteMarker[] = "#\xD2\xFD\xBA\xC5";

}  // namespace

Text TextBetween(const Text& text, const Text& startMarker, const Text& endMarker,
                 Index startPosition, bool caseSensitive) {
  // Markers rarely hold the quote marker; most calls need no copy of them.
  const auto unquoted = [](const Text& marker) {
    return marker.find('#') == Text::npos ? marker : ReplaceText(marker, kQuoteMarker, "\"");
  };
  const Text start = unquoted(startMarker);
  const Text end = unquoted(endMarker);
  const Index p = FindText(text, start, startPosition < 1 ? 1 : startPosition, !caseSensitive);
  if (p == -1) return {};
  const Index q = p + TextLength(start);
  const Index e = FindText(text, end, q, !caseSensitive);
  if (e == -1) return {};
  return TextMid(text, q, e - q);
}

Text HeaderValue(const Text& line) {
  const Index colon = FindText(line, ":");
  if (colon == -1) return {};
  return TrimSpaces(TextRight(line, TextLength(line) - colon));
}

}  // namespace quibo
