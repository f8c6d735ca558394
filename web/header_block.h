// Reading a response's header block: the lines' names and values, and what
// they say of where the body ends. A reply whose framing leaves the body's
// end unknown is refused whole, so that no server can hide one response
// behind another.
#pragma once

#include <optional>
#include <string_view>

#include "text/ascii.h"
#include "text/types.h"

namespace quibo {

// The name before a line's colon, as libcurl reads it; empty when the line
// has no colon or begins with one. HeaderName("Location: /a") == "Location".
[[nodiscard]] std::string_view HeaderName(std::string_view line);

// Header names compare without regard to the case of ASCII letters.
[[nodiscard]] bool NameIs(std::string_view name, std::string_view wanted);

// Whether one of `lines` is named `name`.
[[nodiscard]] bool HasLineNamed(const TextList& lines, std::string_view name);

// Calls `visit(value)` with the trimmed value of each of the block's lines
// named `name`, in order; the status line is no header line.
template <typename Visit>
void ForEachValueNamed(std::string_view block, std::string_view name, Visit visit) {
  size_t start = block.find("\r\n");
  while (start != std::string_view::npos && start + 2 < block.size()) {
    const size_t end = block.find("\r\n", start + 2);
    const std::string_view line = block.substr(start + 2, end - start - 2);
    start = end;
    if (NameIs(HeaderName(line), name)) visit(TrimSpacesAndTabs(line.substr(name.size() + 1)));
  }
}

// Calls `visit(item)` with each trimmed item of a comma list, empty ones too.
template <typename Visit>
void ForEachListItem(std::string_view list, Visit visit) {
  for (;;) {
    const size_t comma = list.find(',');
    visit(TrimSpacesAndTabs(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// What a header block's lines say of where its body ends.
struct Framing {
  bool hasTransferCoding = false;
  bool lastCodingChunked = false;
  bool chunkedNotLast = false;
  std::optional<Text> length;  // leading zeros dropped
  bool lengthUnsound = false;  // not a number, or two that differ
};

// Notes one header line, name and value, in `framing`.
void NoteFramingLine(std::string_view line, Framing& framing);

// Empty when the block frames its body soundly; otherwise why not. A
// Content-Length that is not a number, two that disagree, and chunked that
// is not the last transfer coding leave the body's end unknown (RFC 9112,
// 6.3): such a reply cannot be trusted at all.
[[nodiscard]] Text FramingFault(const Framing& framing);

}  // namespace quibo
