// The robot's answer as the exchange shows it while its body is still
// arriving: each piece of the body (as WebRequest passes it on) gives the
// text it settles, percent-decoded and converted to GBK, so that the pieces'
// texts joined are exactly PercentDecode(BytesToText(body), asUtf8). An
// escape that lacks its digits and a character that lacks its last bytes
// wait for the next piece; a zero byte ends the answer.
#pragma once

#include "text/types.h"

namespace quibo {

struct ReplyPieces {
  bool ended = false;  // a zero byte came: the answer ends before it
  Text escaped;        // received, not decoded yet: at most an unfinished escape
  Text utf8;           // decoded, not converted yet: at most an unfinished character
};

// The text (GBK) that `piece` lets the answer show now; empty while it
// settles nothing.
[[nodiscard]] Text TakeReplyPiece(ReplyPieces& reply, const Bytes& piece);

// The rest of the answer, once the body has ended.
[[nodiscard]] Text FinishReply(ReplyPieces& reply);

}  // namespace quibo
