#include "text/control_escapes.h"

#include "text/hex.h"

namespace quibo {
namespace {

struct EscapeRule {
  const char* prefix;       // written before the two digits
  const char* digits;       // kLowerHexDigits or kUpperHexDigits
  bool escapeBackslash;     // so that no text passes for an escape
  std::string_view keptC0;  // C0 controls written as they are
  bool escapeAllNonAscii;   // every byte from 0x80 up, UTF-8 or not
};

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when its first byte starts none (overlong forms, surrogates and values past
// U+10FFFF are not well-formed).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(at(i))) return 0;
  }
  return length;
}

void AppendEscape(std::string& out, unsigned char byte, const EscapeRule& rule) {
  out += rule.prefix;
  AppendHexByte(out, byte, rule.digits);
}

std::string Escape(std::string_view text, const EscapeRule& rule) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool control = (byte < 0x20 && rule.keptC0.find(text[i]) == std::string_view::npos) ||
                           byte == 0x7F || (byte == '\\' && rule.escapeBackslash);
      if (control) {
        AppendEscape(out, byte, rule);
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    const std::size_t length = rule.escapeAllNonAscii ? 0 : Utf8SequenceLength(text.substr(i));
    // U+0080..U+009F are the only two-byte characters led by 0xC2 and
    // followed by 0x80..0x9F.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (length == 0 || c1) {
      const std::size_t escaped = c1 ? 2 : 1;
      for (std::size_t k = 0; k < escaped; ++k) {
        AppendEscape(out, static_cast<unsigned char>(text[i + k]), rule);
      }
      i += escaped;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
  return Escape(text, {"\\x", kLowerHexDigits, true, {}, false});
}

std::string EscapeForMessage(std::string_view text) {
  return Escape(text, {"\\x", kUpperHexDigits, false, {}, false});
}

std::string QuotedForMessage(std::string_view text) {
  std::string quoted = "'";
  quoted.append(EscapeForMessage(text)).push_back('\'');
  return quoted;
}

std::string EscapeForTerminal(std::string_view text) {
  return Escape(text, {"\\x", kLowerHexDigits, false, "\n\t", false});
}

std::string EscapeUrlForMessage(std::string_view url) {
  return Escape(url, {"%", kUpperHexDigits, false, {}, true});
}

}  // namespace quibo
