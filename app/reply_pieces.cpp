#include "app/reply_pieces.h"

#include <algorithm>

#include "text/encodings.h"
#include "text/percent.h"

namespace quibo {
namespace {

// Decodes and converts what `reply` holds, up to what the next bytes could
// still change unless the answer has ended.
Text Settle(ReplyPieces& reply, bool ended) {
  const std::size_t escapes = ended ? reply.escaped.size() : PercentSettledLength(reply.escaped);
  reply.utf8 += PercentDecode(reply.escaped.substr(0, escapes));
  reply.escaped.erase(0, escapes);
  const std::size_t characters = ended ? reply.utf8.size() : Utf8SettledLength(reply.utf8, false);
  const Text shown = Utf8ToGbk(reply.utf8.substr(0, characters));
  reply.utf8.erase(0, characters);
  return shown;
}

}  // namespace

Text TakeReplyPiece(ReplyPieces& reply, const Bytes& piece) {
  if (reply.ended) return {};
  const auto zero = std::find(piece.begin(), piece.end(), 0);
  reply.escaped.append(piece.begin(), zero);
  if (zero == piece.end()) return Settle(reply, false);
  reply.ended = true;
  return Settle(reply, true);
}

Text FinishReply(ReplyPieces& reply) {
  if (reply.ended) return {};
  reply.ended = true;
  return Settle(reply, true);
}

}  // namespace quibo
