/*
 * Passes a streamed body on in pieces. Until the charset rule is decided, TakeBodyPiece copies at
 * most kCharsetRuleBytes into head. TakeSettled then releases only the prefix that later bytes
 * cannot change, converted to GBK once the rule says UTF-8. FinishBodyPieces decides an open rule
 * from head and releases the rest.
 */
#include "web/body_pieces.h"

#include <algorithm>

#include "text/encodings.h"
#include "web/request_rules.h"

namespace quibo {
namespace {

// The leading bytes of `waiting` that go on now, taken out of it.
Bytes TakeSettled(BodyPieces& body, bool ended) {
  Bytes& waiting = body.waiting;
  std::size_t settled = waiting.size();
  if (!body.converted) {
    // Only ASCII reads the same converted or not, and its last byte may
    // still compose with a mark that follows.
    const auto ascii =
        std::find_if(waiting.begin(), waiting.end(), [](std::uint8_t b) { return b >= 0x80; });
    // While the rule is open, the release stops one byte before the first non-ASCII byte. For
    // "ab\xE4\xBD\xA0" the search finds index 2 and releases "a"; all-ASCII input releases all but
    // its last byte.
    settled = std::max<std::ptrdiff_t>(ascii - waiting.begin() - 1, 0);
  } else if (*body.converted && !ended) {
    settled =
        Utf8SettledLength({reinterpret_cast<const char*>(waiting.data()), waiting.size()}, true);
  }
  Bytes piece(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(settled));
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(settled));
  return body.converted.value_or(false) ? Utf8BytesToGbk(piece) : piece;
}

}  // namespace

BodyPieces StartBodyPieces(const Text& headerBlock) {
  BodyPieces body;
  body.dropped = IsMovedPermanently(headerBlock);
  if (NamesUtf8Charset({}, headerBlock)) body.converted = true;
  return body;
}

Bytes TakeBodyPiece(BodyPieces& body, std::string_view more) {
  if (body.dropped) return {};
  body.waiting.insert(body.waiting.end(), more.begin(), more.end());
  if (!body.converted) {
    const std::size_t room = kCharsetRuleBytes - body.head.size();
    // Once head is full, room is 0, so nothing more is copied.
    body.head.insert(body.head.end(), more.begin(), more.begin() + std::min(room, more.size()));
    if (NamesUtf8Charset(body.head, {})) {
      body.converted = true;
    } else if (body.head.size() == kCharsetRuleBytes) {
      body.converted = false;
    }
  }
  return TakeSettled(body, false);
}

Bytes FinishBodyPieces(BodyPieces& body) {
  if (body.dropped) return {};
  if (!body.converted) body.converted = NamesUtf8Charset(body.head, {});
  return TakeSettled(body, true);
}

}  // namespace quibo
