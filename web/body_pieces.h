// A response body that arrives in pieces (a server's stream), passed on as
// WebRequest will return it: not at all for a 301, which WebRequest repeats
// instead, and converted from UTF-8 to GBK when the charset rule says so.
// What the bytes so far cannot settle waits for more: the rule may read the
// body's first 511 bytes, and a character may still take a mark that
// composes with it.
#pragma once

#include <optional>
#include <string_view>

#include "text/types.h"

namespace quibo {

struct BodyPieces {
  bool dropped = false;           // a 301's body: nothing goes on
  std::optional<bool> converted;  // the charset rule's answer, once known
  Bytes head;                     // the body's first bytes, while the rule reads them
  Bytes waiting;                  // received, not passed on yet
};

// The body of the response whose header block is `headerBlock`, before any of it.
[[nodiscard]] BodyPieces StartBodyPieces(const Text& headerBlock);

// What may go on once `more` has arrived; empty while it settles nothing.
[[nodiscard]] Bytes TakeBodyPiece(BodyPieces& body, std::string_view more);

// What still waits, once the body has ended. Joined with every piece taken
// before, it is the body WebRequest returns.
[[nodiscard]] Bytes FinishBodyPieces(BodyPieces& body);

}  // namespace quibo
