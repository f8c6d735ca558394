/*
 * Text and byte helpers for text whose characters can be longer than one byte, using 1-based
 * positions, counts clamped into range and -1 for a search that finds nothing. Searches go through
 * walk::FindAligned with a walk::StartTracker built once per call over the text. The case, space
 * and number helpers step from character start to character start with walk::CharLengthAt, so
 * their tests look only at character starts. No state is shared between calls.
 */
#include "text/primitives.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "text/ascii.h"
#include "text/char_walk.h"
#include "text/hex.h"

namespace quibo {
namespace {

constexpr auto npos = std::string_view::npos;

// Maps a possibly negative or oversized count into 0..limit; the compare runs unsigned only after
// n <= 0 has returned. Clamp(-3, 5) is 0 and Clamp(9, 5) is 5.
std::size_t Clamp(Index n, std::size_t limit) {
  if (n <= 0) return 0;
  return static_cast<std::uint64_t>(n) < limit ? static_cast<std::size_t>(n) : limit;
}

inline unsigned char Byte(std::string_view t, std::size_t i) {
  return static_cast<unsigned char>(t[i]);
}

// The full-width space, A1 A1.
constexpr std::string_view kWideSpace = "\xA1\xA1";

// Length of the space character at `pos` (a character start), 0 when none.
std::size_t SpaceLengthAt(std::string_view t, std::size_t pos) {
  // pos must be below t.size(); substr keeps a lone A1 at the very end from matching the two-byte
  // space.
  if (t[pos] == ' ') return 1;
  if (t.substr(pos, 2) == kWideSpace) return 2;
  return 0;
}

Text ChangeCase(std::string_view t, bool upper) {
  Text out(t);
  for (std::size_t i = 0; i < out.size();) {
    std::size_t len = walk::CharLengthAt(out, i);
    // Only one-byte characters change case, so a byte in the ASCII letter range inside a longer
    // character is skipped along with it.
    if (len == 1) {
      out[i] = upper ? AsciiToUpper(out[i]) : AsciiToLower(out[i]);
    }
    i += len;
  }
  return out;
}

}  // namespace

// The length in bytes, not characters.
Index TextLength(std::string_view t) {
  return static_cast<Index>(t.size());
}
Index BytesLength(const Bytes& b) {
  return static_cast<Index>(b.size());
}

Text TextLeft(std::string_view t, Index n) {
  return Text(t.substr(0, Clamp(n, t.size())));
}

Text TextRight(std::string_view t, Index n) {
  std::size_t k = Clamp(n, t.size());
  // TextRight("abcd", 2): k is 2 and the copy starts at byte 2, giving "cd".
  return Text(t.substr(t.size() - k));
}

Text TextMid(std::string_view t, Index pos, Index n) {
  // pos is 1-based: TextMid("hello", 2, 3) starts at byte 1 and takes min(3, 4) bytes, giving
  // "ell".
  if (pos < 1 || pos > TextLength(t) || n <= 0) return {};
  std::size_t from = static_cast<std::size_t>(pos - 1);
  return Text(t.substr(from, Clamp(n, t.size() - from)));
}

Index FindText(std::string_view t, std::string_view sub, Index start, bool ignoreCase) {
  if (start < 1) start = 1;
  if (start > TextLength(t)) return -1;
  if (sub.empty()) return 1;
  walk::StartTracker starts(t);
  std::size_t from = static_cast<std::size_t>(start - 1);
  std::size_t hit = ignoreCase ? walk::FindAlignedIgnoreCase(t, sub, from, starts)
                               : walk::FindAligned(t, sub, from, starts);
  // Turns the 0-based hit back into a 1-based position.
  return hit == npos ? -1 : static_cast<Index>(hit) + 1;
}

Index FindTextReverse(std::string_view t, std::string_view sub) {
  if (sub.empty()) return -1;
  walk::StartTracker starts(t);
  std::size_t last = npos;
  // Each search restarts one byte past the previous hit, so overlapping matches count and the
  // start of the last one is returned.
  for (std::size_t hit = walk::FindAligned(t, sub, 0, starts); hit != npos;
       hit = walk::FindAligned(t, sub, hit + 1, starts)) {
    last = hit;
  }
  return last == npos ? -1 : static_cast<Index>(last) + 1;
}

Text UpperCase(std::string_view t) {
  return ChangeCase(t, true);
}
Text LowerCase(std::string_view t) {
  return ChangeCase(t, false);
}

int TextToInt(std::string_view t) {
  // Full-width forms first become ASCII, so "－１２" reads as -12.
  std::size_t i = 0;
  // Any other non-ASCII character gives -1, which ends the parse there; the full-width space maps
  // to ' ' and so is skipped as leading whitespace below.
  auto next = [&]() -> int {  // the next character as ASCII, or -1 for any other
    if (i >= t.size()) return -1;
    unsigned char b = Byte(t, i);
    if (b < 0x80) return b;
    if (i + 1 < t.size()) {
      unsigned char trail = Byte(t, i + 1);
      if (b == 0xA3 && trail >= 0xB0 && trail <= 0xB9) return '0' + (trail - 0xB0);
      if (b == 0xA3 && trail == 0xAB) return '+';
      if (b == 0xA3 && trail == 0xAD) return '-';
      if (b == 0xA1 && trail == 0xA1) return ' ';
    }
    return -1;
  };
  auto advance = [&] { i += walk::CharLengthAt(t, i); };
  int c = next();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    advance();
    c = next();
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    advance();
    c = next();
  }
  long long value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    // The value saturates at INT_MAX + 1, so a long digit run cannot overflow. "-2147483648" still
    // reaches INT_MIN after negation, while "99999999999" clamps to 2147483647. Text with no
    // digits gives 0.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    advance();
    c = next();
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

Text TrimSpaces(std::string_view t) {
  // Leading spaces: walk from the front. A lead byte cut short at the end is
  // no character, so it never survives.
  std::size_t first = 0;
  while (first < t.size() && !walk::IsCutShortAt(t, first)) {
    std::size_t len = SpaceLengthAt(t, first);
    if (len == 0) break;
    first += len;
  }
  // Empty text, text of spaces only, or spaces followed only by a cut-short byte all give empty
  // text.
  if (first >= t.size() || walk::IsCutShortAt(t, first)) return {};
  // Trailing spaces: walk forward from a sync point near the end, stepping
  // back to earlier sync points while the stretch holds only spaces.
  std::size_t limit = t.size();
  while (true) {
    std::size_t anchor = walk::SyncPointAtOrBefore(t, limit - 1, first);
    std::size_t end = 0;
    for (std::size_t i = anchor; i < limit;) {
      std::size_t len = walk::CharLengthAt(t, i);
      // Records the end of the last character that is neither a space nor cut short, so a
      // truncated lead byte at the very end is trimmed along with the spaces.
      if (!walk::IsCutShortAt(t, i) && SpaceLengthAt(t, i) == 0) end = i + len;
      i += len;
    }
    if (end != 0) return Text(t.substr(first, end - first));
    limit = anchor;  // first is a non-space character, so this ends
  }
}

Text RemoveSpaces(std::string_view t) {
  Text out;
  out.reserve(t.size());
  walk::StartTracker starts(t);
  // The next ASCII and full-width space candidates, each found once.
  std::size_t ascii = t.find(' ');
  std::size_t wide = t.find(kWideSpace);
  std::size_t i = 0;
  while (true) {
    std::size_t cand = std::min(ascii, wide);
    // Both candidates npos means no space is left to remove.
    if (cand == npos) break;
    std::size_t len = 0;
    // A candidate counts only at a character start and not before i. So an A1 A1 formed by one
    // character's trail byte and the next one's lead byte is kept, as is a candidate inside a
    // space already removed.
    if (cand >= i && starts.IsStart(cand)) len = SpaceLengthAt(t, cand);
    if (len != 0) {
      out.append(t.substr(i, cand - i));
      i = cand + len;
    }
    // Moves each stale candidate past both the consumed space and the one just tried, so every
    // find runs forward only.
    std::size_t from = std::max(i, cand + 1);
    if (ascii < from) ascii = t.find(' ', from);
    if (wide < from) wide = t.find(kWideSpace, from);
  }
  out.append(t.substr(i));
  // Drops a cut-short final lead byte, as TrimSpaces does; i < t.size() makes sure that byte came
  // from the tail just appended, not from a removed space.
  if (!t.empty() && walk::IsCutShortAt(t, t.size() - 1) && i < t.size() &&
      starts.IsStart(t.size() - 1)) {
    out.pop_back();
  }
  return out;
}

Text ReplaceText(std::string_view t, std::string_view sub, std::string_view rep) {
  if (sub.empty()) return Text(t);
  Text out;
  out.reserve(t.size());
  walk::StartTracker starts(t);
  std::size_t i = 0;
  for (std::size_t hit = walk::FindAligned(t, sub, 0, starts); hit != npos;
       hit = walk::FindAligned(t, sub, i, starts)) {
    out.append(t.substr(i, hit - i));
    out.append(rep);
    i = hit + sub.size();
  }
  out.append(t.substr(std::min(i, t.size())));
  return out;
}

TextList SplitText(std::string_view t, std::string_view sep) {
  TextList items;
  if (t.empty()) return items;
  if (sep.empty()) return {Text(t)};
  walk::StartTracker starts(t);
  std::size_t i = 0;
  for (std::size_t hit = walk::FindAligned(t, sep, 0, starts); hit != npos;
       hit = walk::FindAligned(t, sep, i, starts)) {
    items.emplace_back(t.substr(i, hit - i));
    i = hit + sep.size();
  }
  // Empty items between adjacent separators are kept, but none after a final one:
  // SplitText("a,,b,", ",") gives "a", "", "b".
  if (i < t.size()) items.emplace_back(t.substr(i));
  return items;
}

Text JoinTextList(std::initializer_list<std::string_view> parts) {
  // Sizes are summed first so a single reservation holds the result.
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Text out;
  out.reserve(total);
  for (auto p : parts) out.append(p);
  return out;
}

Bytes JoinBytesList(std::initializer_list<const Bytes*> parts) {
  std::size_t total = 0;
  // Every pointer is dereferenced, so none may be null.
  for (auto* p : parts) total += p->size();
  Bytes out;
  out.reserve(total);
  for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

bool TextEquals(std::string_view a, std::string_view b) {
  return a == b;
}
bool BytesEquals(const Bytes& a, const Bytes& b) {
  return a == b;
}

Text CharText(int code) {
  // Only the low 8 bits count, and a zero byte gives empty text: CharText(0x141) is "A",
  // CharText(256) is "".
  char c = static_cast<char>(code & 0xFF);
  return c == 0 ? Text() : Text(1, c);
}

Text HexText(std::uint64_t n) {
  // Sixteen digits hold any 64-bit value; the do-while writes "0" for zero and no leading zeros
  // otherwise, so 255 gives "FF".
  char buf[16];
  std::size_t k = sizeof buf;
  do {
    buf[--k] = kUpperHexDigits[n & 0xF];
    n >>= 4;
  } while (n != 0);
  return Text(buf + k, sizeof buf - k);
}

Bytes TextToBytes(std::string_view t) {
  return Bytes(t.begin(), t.end());
}

Text BytesToText(const Bytes& b) {
  // The text ends at the first zero byte.
  auto zero = std::find(b.begin(), b.end(), 0);
  return Text(b.begin(), zero);
}

Text BlankText(Index n) {
  return n <= 0 ? Text() : Text(static_cast<std::size_t>(n), ' ');
}
Bytes BlankBytes(Index n) {
  return n <= 0 ? Bytes() : Bytes(static_cast<std::size_t>(n), 0);
}

Bytes BytesLeft(const Bytes& b, Index n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(Clamp(n, b.size())));
}

Index FindBytes(const Bytes& b, std::string_view sub) {
  if (sub.empty()) return -1;
  // A plain byte search with no character alignment; an empty sub gives -1, and hits are 1-based.
  std::string_view hay(reinterpret_cast<const char*>(b.data()), b.size());
  std::size_t hit = hay.find(sub);
  return hit == npos ? -1 : static_cast<Index>(hit) + 1;
}

Index ListSize(const TextList& l) {
  return static_cast<Index>(l.size());
}
void ListAppend(TextList& l, std::string_view t) {
  l.emplace_back(t);
}

}  // namespace quibo
