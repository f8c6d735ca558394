#include "app/help_layout.h"

#include <algorithm>
#include <string_view>

namespace quibo {

namespace {

constexpr std::size_t kTerminalColumns = 79;

// The code point at the start of `text` and its length in bytes; a byte
// that starts no valid sequence counts as one narrow character.
std::pair<char32_t, std::size_t> Decode(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text[0]);
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length > text.size()) length = 1;
  if (length == 1) return {byte, 1};
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {code, length};
}

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool ClosesText(char32_t c) {
  return std::u32string_view(U"，。、；：！？）」』”’》〉】").find(c) != std::u32string_view::npos;
}

bool OpensText(char32_t c) {
  return std::u32string_view(U"（「『“‘《〈【").find(c) != std::u32string_view::npos;
}

// A piece no line breaks inside: a run of narrow characters, or one wide
// character with the punctuation that clings to it.
struct Piece {
  std::string text;
  std::size_t columns = 0;
  bool afterSpace = false;  // a space stands between it and the piece before
};

std::vector<Piece> Pieces(std::string_view text) {
  std::vector<Piece> pieces;
  bool space = false;
  bool glued = false;   // the next character joins the last piece (after an opening mark)
  bool inWord = false;  // the last piece is a run of narrow characters still open
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = Decode(text.substr(at));
    const std::string_view bytes = text.substr(at, length);
    at += length;
    if (code == ' ' || code == '\n' || code == '\t') {
      space = !pieces.empty();
      inWord = false;
      continue;
    }
    const bool wide = IsWide(code);
    const bool joins = !pieces.empty() && !space && (glued || (wide ? ClosesText(code) : inWord));
    if (!joins) pieces.push_back({.text = {}, .columns = 0, .afterSpace = space});
    pieces.back().text.append(bytes);
    pieces.back().columns += wide ? 2 : 1;
    glued = OpensText(code);
    inWord = !wide;
    space = false;
  }
  return pieces;
}

}  // namespace

std::string OptionsHelp(const std::vector<HelpOption>& options) {
  std::size_t namesWidth = 0;
  for (const HelpOption& option : options) namesWidth = std::max(namesWidth, option.names.size());
  ++namesWidth;  // as Qt's parser lays them out, which scripts may have read
  const std::size_t indent = 2 + namesWidth + 1;
  // Qt's parser, whose layout English keeps, lets further lines take one
  // column more than the first.
  const std::size_t firstWidth = kTerminalColumns - indent;
  std::string out;
  for (const HelpOption& option : options) {
    out.append("  ").append(option.names).append(namesWidth - option.names.size() + 1, ' ');
    std::size_t used = 0;
    std::size_t width = firstWidth;
    for (const Piece& piece : Pieces(option.description)) {
      const std::size_t gap = used > 0 && piece.afterSpace ? 1 : 0;
      if (used > 0 && used + gap + piece.columns > width) {
        out.append("\n").append(indent, ' ');
        used = 0;
        width = firstWidth + 1;
      } else if (gap > 0) {
        out.push_back(' ');
      }
      out.append(piece.text);
      used += (used > 0 ? gap : 0) + piece.columns;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace quibo
