// Percent-encoding of quibo's text: every byte escaped (or the safe ones
// kept), and a lenient decoder for what servers send back.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/types.h"

namespace quibo {

struct EncodeOptions {
  bool keepSafeBytes = false;  // keep - . 0-9 A-Z a-z as they are
  bool asUtf8 = false;         // encode the UTF-8 bytes of the (GBK) text
};
struct DecodeOptions {
  bool asUtf8 = false;  // the decoded bytes are UTF-8: convert them to GBK
};

// Every byte as "%" and two upper-case hex digits, safe bytes kept when asked.
// PercentEncode("ok") == "%6F%6B"; PercentEncode("Hi 1", {.keepSafeBytes = true}) == "Hi%201".
[[nodiscard]] Text PercentEncode(const Text& text, EncodeOptions options = {});
// Decodes "%" and the two bytes after it leniently (a byte that is no hex
// digit counts -2, one past the end 0); a decoded zero byte is dropped; "+"
// is an ordinary byte. PercentDecode("%41%42") == "AB".
[[nodiscard]] Text PercentDecode(const Text& text, DecodeOptions options = {});

// How many leading bytes of `text` PercentDecode reads as whole units (a byte,
// or "%" and the two bytes after it), so that decoding them alone gives what
// they give followed by any more text: all but a "%" that lacks its two bytes.
// PercentSettledLength("ab%4") == 2; PercentSettledLength("%%41") == 3.
[[nodiscard]] std::size_t PercentSettledLength(std::string_view text);

}  // namespace quibo
