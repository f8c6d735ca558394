/*
 * Finds header lines by name and gathers what their Transfer-Encoding and Content-Length values
 * say into a Framing, which FramingFault then judges. Every line of one block must go through
 * NoteFramingLine into the same Framing, in order, because chunkedNotLast and lengthUnsound depend
 * on earlier lines.
 */
#include "web/header_block.h"

#include <algorithm>

#include "base/marked_text.h"

namespace quibo {

std::string_view HeaderName(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

bool NameIs(std::string_view name, std::string_view wanted) {
  return EqualsIgnoringAsciiCase(name, wanted);
}

bool HasLineNamed(const TextList& lines, std::string_view name) {
  for (const Text& line : lines) {
    if (NameIs(HeaderName(line), name)) return true;
  }
  return false;
}

void NoteFramingLine(std::string_view line, Framing& framing) {
  const std::string_view name = HeaderName(line);
  const bool isCoding = NameIs(name, "Transfer-Encoding");
  if (!isCoding && !NameIs(name, "Content-Length")) return;
  // Each comma item counts as if it had its own line, so "Content-Length: 5, 5" agrees with itself
  // while "5, 6" is unsound.
  ForEachListItem(TrimSpacesAndTabs(line.substr(name.size() + 1)), [&](std::string_view item) {
    if (isCoding) {
      if (item.empty()) return;  // an empty list item counts for nothing
      // A chunked followed by any later coding, on this line or a later one, sets this: for
      // "chunked, gzip" it is set at gzip.
      framing.chunkedNotLast |= framing.lastCodingChunked;
      framing.lastCodingChunked = NameIs(item, "chunked");
      framing.hasTransferCoding = true;
      return;
    }
    // Digits are checked before zeros are dropped, so an empty item is unsound. Dropping keeps one
    // digit, so "007" and "7" agree and "000" becomes "0".
    const bool digits = !item.empty() && std::all_of(item.begin(), item.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
    framing.lengthUnsound |= !digits || (framing.length && *framing.length != item);
    framing.length = item;
  });
}

Text FramingFault(const Framing& framing) {
  if (framing.chunkedNotLast) return QUIBO_TR_NOOP("quibo", "chunked not the last transfer coding");
  // A transfer coding frames the body whatever Content-Length says.
  if (framing.hasTransferCoding || !framing.lengthUnsound) return {};
  return QUIBO_TR_NOOP("quibo", "conflicting or invalid Content-Length");
}

}  // namespace quibo
