#include "text/control_escapes.h"

#include "text/hex.h"
#include "text/utf8_lead.h"

namespace quibo {
namespace {

struct EscapeRule {
  const char* prefix;       // written before the two digits
  const char* digits;       // kLowerHexDigits or kUpperHexDigits
  bool escapeBackslash;     // so that no text passes for an escape
  std::string_view keptC0;  // C0 controls written as they are
  bool escapeAllNonAscii;   // every byte from 0x80 up, UTF-8 or not
};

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
    const std::size_t length = rule.escapeAllNonAscii ? 0 : WellFormedUtf8Length(text.substr(i));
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
