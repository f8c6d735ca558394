#include "text/converter.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "text/charset_tables.h"
#include "text/utf8_lead.h"

namespace quibo::convert {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

const char* IcuName(Charset c) {
  return c == Charset::kUtf8 ? "UTF-8" : "GB18030";
}

// One converter per charset and thread: opening one costs far more than a
// short message's conversion, and a converter must not be shared.
UConverter* ThreadConverter(Charset c) {
  thread_local ConverterPtr converters[2];
  ConverterPtr& slot = converters[static_cast<int>(c)];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(ucnv_open(IcuName(c), &status));
    if (U_FAILURE(status)) slot.reset();
  }
  if (slot) ucnv_reset(slot.get());
  return slot.get();
}

// Non-spacing marks of the Basic Multilingual Plane, one bit each, so the
// common case (no mark at all) costs a table look-up per unit; and the UTF-8
// lead bytes that start one, so that most characters need no look-up at all.
class BmpMarks {
 public:
  BmpMarks() {
    for (UChar32 c = 0; c < 0x10000; ++c) {
      if (u_charType(c) != U_NON_SPACING_MARK) continue;
      bits_[c >> 6] |= uint64_t{1} << (c & 63);
      markLeads_[c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12)] = true;
    }
  }
  bool Has(char32_t u) const { return (bits_[u >> 6] >> (u & 63)) & 1; }
  // False when no BMP mark's UTF-8 form starts with `lead`.
  bool LeadMayStartMark(unsigned char lead) const { return markLeads_[lead]; }

 private:
  uint64_t bits_[0x10000 / 64] = {};
  bool markLeads_[256] = {};
};

const BmpMarks& Marks() {
  static const BmpMarks marks;
  return marks;
}

bool IsMark(UChar32 c) {
  return c < 0x10000 ? Marks().Has(static_cast<char32_t>(c)) : u_charType(c) == U_NON_SPACING_MARK;
}

// The character at units[i] and the marks after it, composed where
// canonical composition allows, appended to `out`; returns where the next
// character after the marks starts. Marks are taken in the order given: a
// mark that stayed blocks every later mark when its class is 0 or not lower
// than the later one's, since composing would move that mark past it.
std::size_t ComposeCluster(const icu::Normalizer2& nfc, std::u16string_view units, std::size_t i,
                           std::u16string& out) {
  const std::size_t n = units.size();
  UChar32 base;
  std::size_t j = i;
  U16_NEXT(units.data(), j, n, base);
  std::u16string kept;
  bool keptClassZero = false;
  uint8_t highestKeptClass = 0;
  bool composedAny = false;
  while (j < n) {
    UChar32 mark;
    std::size_t after = j;
    U16_NEXT(units.data(), after, n, mark);
    if (!IsMark(mark)) break;
    const uint8_t cls = nfc.getCombiningClass(mark);
    const bool blocked = !kept.empty() && (keptClassZero || highestKeptClass >= cls);
    const UChar32 composed = blocked ? -1 : nfc.composePair(base, mark);
    if (composed >= 0) {
      base = composed;
      composedAny = true;
    } else {
      kept.append(units.substr(j, after - j));
      keptClassZero |= cls == 0;
      highestKeptClass = std::max(highestKeptClass, cls);
    }
    j = after;
  }
  if (!composedAny) {
    out.append(units.substr(i, j - i));
    return j;
  }
  UChar buf[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(buf, len, base);
  out.append(buf, static_cast<std::size_t>(len));
  out.append(kept);
  return j;
}

// ICU converts until its room runs out and then resumes where it stopped,
// so one loop serves every call: `step(dst, limit)` converts on into
// [dst, limit), moving `dst`, and gets twice the room whenever it reports an
// overflow. Returns how much of `out` is written; the rest is spare room.
template <typename String, typename Step>
std::size_t WriteGrowing(String& out, std::size_t written, Step step) {
  while (true) {
    auto* dst = out.data() + written;
    const UErrorCode status = step(dst, out.data() + out.size());
    written = static_cast<std::size_t>(dst - out.data());
    if (status != U_BUFFER_OVERFLOW_ERROR) return written;
    out.resize(std::max<std::size_t>(out.size() * 2, 16));
  }
}

// ---- the table paths -------------------------------------------------------
// Each writes characters the tables hold from `src` on, starting none at or
// past `stop` (one may run past it, never past `end`), and returns where it
// stopped. The caller leaves room for two output bytes an input byte and 16
// to spare: a table entry is stored whole and the next one overwrites its tail.

const unsigned char* TableGb18030ToUtf8(CharsetTables& tables, const unsigned char* src,
                                        const unsigned char* stop, const unsigned char* end,
                                        char*& dst) {
  while (src < stop) {
    const unsigned lead = src[0];
    if (lead < 0x80) {
      *dst++ = static_cast<char>(lead);
      ++src;
      continue;
    }
    if (end - src < 2 || lead == 0x80 || lead == 0xFF || src[1] < 0x40 || src[1] == 0xFF) break;
    const Utf8Form& form = tables.PairsOfLead(lead)[src[1] - 0x40];
    if (form.length == 0) break;
    std::memcpy(dst, &form, sizeof form);
    dst += form.length;
    src += 2;
  }
  return src;
}

constexpr bool IsTrail(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The BMP character of the well-formed UTF-8 sequence of two or three bytes
// at `src`, and its length; length 0 for anything else.
struct Decoded {
  char32_t c;
  int length;
};
[[gnu::always_inline]] inline Decoded DecodeBmpUtf8(const unsigned char* src,
                                                    const unsigned char* end) {
  const unsigned lead = src[0];
  if (lead >= 0xC2 && lead <= 0xDF && end - src >= 2 && IsTrail(src[1])) {
    return {((lead & 0x1Fu) << 6) | (src[1] & 0x3Fu), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF && end - src >= 3 && IsTrail(src[1]) && IsTrail(src[2])) {
    const char32_t c = ((lead & 0x0Fu) << 12) | ((src[1] & 0x3Fu) << 6) | (src[2] & 0x3Fu);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
  }
  return {0, 0};
}

// Whether the character at `src` may be a non-spacing mark, which would
// compose with the one before it. Ill-formed bytes read as U+FFFD, no mark;
// beyond the BMP it is left open.
[[gnu::always_inline]] inline bool MayBeMarkAt(const BmpMarks& marks, const unsigned char* src,
                                               const unsigned char* end) {
  if (src == end) return false;
  if (src[0] >= 0xF0) return true;
  if (!marks.LeadMayStartMark(src[0])) return false;
  const Decoded d = DecodeBmpUtf8(src, end);
  return d.length != 0 && marks.Has(d.c);
}

// With `kComposing`, a character stops the path when it or the next one may
// be a mark: marks and the character they follow go to ICU together
// (`marks` is read only then).
template <bool kComposing>
const unsigned char* TableUtf8ToGb18030(CharsetTables& tables, const BmpMarks* marks,
                                        const unsigned char* src, const unsigned char* stop,
                                        const unsigned char* end, char*& dst) {
  if (kComposing && src < stop && MayBeMarkAt(*marks, src, end)) return src;
  while (src < stop) {
    int length = 1;
    if (src[0] < 0x80) {
      if (kComposing && MayBeMarkAt(*marks, src + 1, end)) break;
      *dst++ = static_cast<char>(src[0]);
    } else {
      const Decoded d = DecodeBmpUtf8(src, end);
      if (d.length == 0) break;
      const Gb18030Form& form = tables.BmpRow(d.c >> 8)[d.c & 0xFF];
      if (!form.Held() || (kComposing && MayBeMarkAt(*marks, src + d.length, end))) break;
      std::memcpy(dst, form.bytes, sizeof form.bytes);
      dst += form.Length();
      length = d.length;
    }
    src += length;
  }
  return src;
}

// ---- ICU for what the tables lack ------------------------------------------

// Decodes [*src, srcEnd) and encodes the units, appending to `out`.
std::size_t IcuDecodeEncode(UConverter* decoder, UConverter* encoder, const char*& src,
                            const char* srcEnd, bool flush, std::string& out, std::size_t written) {
  UChar units[64];
  UErrorCode decoded = U_ZERO_ERROR;
  do {
    UChar* unitsEnd = units;
    decoded = U_ZERO_ERROR;
    ucnv_toUnicode(decoder, &unitsEnd, units + 64, &src, srcEnd, nullptr, flush, &decoded);
    const UChar* from = units;
    const bool last = flush && decoded != U_BUFFER_OVERFLOW_ERROR;
    written = WriteGrowing(out, written, [&](char*& dst, char* limit) {
      UErrorCode status = U_ZERO_ERROR;
      ucnv_fromUnicode(encoder, &dst, limit, &from, unitsEnd, nullptr, last, &status);
      return status;
    });
  } while (decoded == U_BUFFER_OVERFLOW_ERROR);
  return written;
}

// The character at `src` through ICU, fed a byte at a time until the
// decoder holds nothing back; a partial sequence carries on into the next
// call, as it would in one pass. Returns where the next character starts.
const unsigned char* IcuCharacter(UConverter* decoder, UConverter* encoder,
                                  const unsigned char* src, const unsigned char* end,
                                  std::string& out, std::size_t& written) {
  UErrorCode status = U_ZERO_ERROR;
  do {
    const char* from = reinterpret_cast<const char*>(src);
    written = IcuDecodeEncode(decoder, encoder, from, from + 1, false, out, written);
    src = reinterpret_cast<const unsigned char*>(from);
  } while (src < end && ucnv_toUCountPending(decoder, &status) > 0);
  return src;
}

// One pass through ICU's pivot, for pairs of charsets the tables do not serve.
std::string IcuConvert(std::string_view bytes, Charset from, Charset to) {
  std::string out;
  UConverter* source = ThreadConverter(from);
  UConverter* target = ThreadConverter(to);
  if (source == nullptr || target == nullptr) return out;
  out.resize(bytes.size() + bytes.size() / 2 + 16);
  UChar pivot[4096];
  UChar* pivotSource = pivot;
  UChar* pivotTarget = pivot;
  const char* src = bytes.data();
  bool reset = true;
  out.resize(WriteGrowing(out, 0, [&](char*& dst, char* limit) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_convertEx(target, source, &dst, limit, &src, bytes.data() + bytes.size(), pivot,
                   &pivotSource, &pivotTarget, pivot + 4096, reset, true, &status);
    reset = false;
    return status;
  }));
  return out;
}

// Room for `needed` bytes, doubling so that a growing output stays linear.
template <typename String>
void EnsureRoom(String& out, std::size_t needed) {
  if (out.size() < needed) out.resize(std::max(needed, out.size() * 2));
}

// Input is taken in blocks so that the room for the worst case (two bytes
// out a byte in) is checked once a block rather than once a character.
constexpr std::size_t kBlock = 4096;

// `bytes` converted by `tablePath` wherever the tables hold the characters,
// and by ICU, a character at a time, wherever they do not.
template <typename TablePath>
std::string ConvertThroughTables(std::string_view bytes, Charset from, Charset to,
                                 TablePath tablePath) {
  std::string out(bytes.size() + bytes.size() / 2 + 2 * std::min(bytes.size(), kBlock) + 16, '\0');
  std::size_t written = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = src + bytes.size();
  UConverter* decoder = nullptr;
  UConverter* encoder = nullptr;
  while (src < end) {
    const unsigned char* stop = src + std::min<std::size_t>(kBlock, end - src);
    EnsureRoom(out, written + 2 * static_cast<std::size_t>(stop - src) + 16);
    char* dst = out.data() + written;
    src = tablePath(src, stop, end, dst);
    written = static_cast<std::size_t>(dst - out.data());
    if (src >= stop) continue;
    if (decoder == nullptr) {
      decoder = ThreadConverter(from);
      encoder = ThreadConverter(to);
      if (decoder == nullptr || encoder == nullptr) return {};
    }
    src = IcuCharacter(decoder, encoder, src, end, out, written);
  }
  if (decoder != nullptr) {
    const char* none = bytes.data() + bytes.size();
    written = IcuDecodeEncode(decoder, encoder, none, none, true, out, written);
  }
  out.resize(written);
  return out;
}

}  // namespace

Charset CharsetOf(int codePage) {
  return codePage == 65001 ? Charset::kUtf8 : Charset::kGb18030;
}

std::u16string ToUtf16(std::string_view bytes, Charset from) {
  std::u16string out;
  UConverter* conv = ThreadConverter(from);
  if (conv == nullptr || bytes.empty()) return out;
  // A byte yields at most one unit (a four-byte sequence at most two), so the
  // first size nearly always suffices.
  out.resize(bytes.size() + 1);
  const char* src = bytes.data();
  out.resize(WriteGrowing(out, 0, [&](UChar*& dst, UChar* limit) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &dst, limit, &src, bytes.data() + bytes.size(), nullptr, true, &status);
    return status;
  }));
  return out;
}

std::string FromUtf16(std::u16string_view units, Charset to) {
  std::string out;
  UConverter* conv = ThreadConverter(to);
  if (conv == nullptr || units.empty()) return out;
  out.resize(units.size() * 2 + 8);
  const UChar* src = units.data();
  out.resize(WriteGrowing(out, 0, [&](char*& dst, char* limit) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(conv, &dst, limit, &src, units.data() + units.size(), nullptr, true, &status);
    return status;
  }));
  return out;
}

std::string Convert(std::string_view bytes, Charset from, Charset to) {
  if (bytes.empty()) return {};
  CharsetTables* tables = CharsetTables::Get();
  if (tables != nullptr && from == Charset::kGb18030 && to == Charset::kUtf8) {
    return ConvertThroughTables(bytes, from, to,
                                [tables](auto src, auto stop, auto end, char*& dst) {
                                  return TableGb18030ToUtf8(*tables, src, stop, end, dst);
                                });
  }
  if (tables != nullptr && from == Charset::kUtf8 && to == Charset::kGb18030) {
    return ConvertThroughTables(bytes, from, to, [&](auto src, auto stop, auto end, char*& dst) {
      return TableUtf8ToGb18030<false>(*tables, nullptr, src, stop, end, dst);
    });
  }
  return IcuConvert(bytes, from, to);
}

bool HasMarks(std::u16string_view units) {
  const BmpMarks& marks = Marks();
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (U16_IS_LEAD(u) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
      if (IsMark(U16_GET_SUPPLEMENTARY(u, units[i + 1]))) return true;
      ++i;
    } else if (marks.Has(u)) {
      return true;
    }
  }
  return false;
}

std::u16string ComposeMarks(std::u16string_view units) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::u16string(units);
  std::u16string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) i = ComposeCluster(*nfc, units, i, out);
  return out;
}

namespace {

// How much of units[0, filled) can be composed and written now: all but the
// last character and the marks after it, which more marks in the next chunk
// may join. A chunk of marks alone goes on whole.
std::size_t SettledUnits(const std::u16string& units, std::size_t filled) {
  std::size_t k = filled;
  while (k > 0) {
    std::size_t start = k - 1;
    if (start > 0 && U16_IS_TRAIL(units[start]) && U16_IS_LEAD(units[start - 1])) --start;
    UChar32 c;
    std::size_t probe = start;
    U16_NEXT(units.data(), probe, filled, c);
    k = start;
    if (!IsMark(c)) break;
  }
  return k > 0 ? k : filled;
}

// Writes `chunk`, its marks composed, as GB18030 into `out` from `written`.
std::size_t ComposeAndEncode(UConverter* encoder, std::u16string_view chunk, bool flush, Bytes& out,
                             std::size_t written) {
  std::u16string composed;
  if (HasMarks(chunk)) {
    composed = ComposeMarks(chunk);
    chunk = composed;
  }
  // GB18030 needs at most four bytes a unit.
  EnsureRoom(out, written + chunk.size() * 4 + 16);
  const UChar* from = chunk.data();
  return WriteGrowing(out, written, [&](std::uint8_t*& dst, std::uint8_t* limit) {
    char* target = reinterpret_cast<char*>(dst);
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(encoder, &target, reinterpret_cast<char*>(limit), &from,
                     chunk.data() + chunk.size(), nullptr, flush, &status);
    dst = reinterpret_cast<std::uint8_t*>(target);
    return status;
  });
}

// UTF-8 composed and written as GB18030 by ICU into `out` from `written`, in
// chunks small enough to stay in cache. The last character of a chunk and
// any marks after it wait for the next chunk, where more marks may follow.
std::size_t ComposeThroughIcu(std::string_view utf8, Bytes& out, std::size_t written) {
  UConverter* decoder = ThreadConverter(Charset::kUtf8);
  UConverter* encoder = ThreadConverter(Charset::kGb18030);
  if (decoder == nullptr || encoder == nullptr) return written;
  constexpr std::size_t kChunk = 8192;
  std::u16string units(std::min(kChunk, utf8.size() + 1), u'\0');
  std::size_t carried = 0;
  const char* src = utf8.data();
  bool lastChunk = false;
  while (!lastChunk) {
    UChar* dst = units.data() + carried;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(decoder, &dst, units.data() + units.size(), &src, utf8.data() + utf8.size(),
                   nullptr, true, &status);
    lastChunk = status != U_BUFFER_OVERFLOW_ERROR;
    const std::size_t filled = static_cast<std::size_t>(dst - units.data());
    const std::size_t keep = lastChunk ? filled : SettledUnits(units, filled);
    written = ComposeAndEncode(encoder, {units.data(), keep}, lastChunk, out, written);
    carried = filled - keep;
    std::copy(units.begin() + static_cast<std::ptrdiff_t>(keep),
              units.begin() + static_cast<std::ptrdiff_t>(filled), units.begin());
  }
  return written;
}

// Where the table path can take over again after the character at `src`:
// the next character it would take, neither a mark nor followed by one. That
// character starts a well-formed sequence, so ICU's decoder would start
// afresh there too, and no mark after it composes with anything before.
const unsigned char* IcuSegmentEnd(CharsetTables& tables, const BmpMarks& marks,
                                   const unsigned char* src, const unsigned char* end) {
  char scratch[16];
  for (++src; src < end; ++src) {
    char* dst = scratch;
    if (TableUtf8ToGb18030<true>(tables, &marks, src, src + 1, end, dst) != src) break;
  }
  return src;
}

}  // namespace

Bytes Utf8ToGb18030ComposingMarks(std::string_view utf8) {
  Bytes out;
  if (utf8.empty()) return out;
  // Room for the usual result at once: growing it as it fills copies and
  // faults in a large output again and again.
  out.resize(utf8.size() + utf8.size() / 2 + 2 * std::min(utf8.size(), kBlock) + 16);
  CharsetTables* tables = CharsetTables::Get();
  if (tables == nullptr) {
    out.resize(ComposeThroughIcu(utf8, out, 0));
    return out;
  }
  const BmpMarks& marks = Marks();
  std::size_t written = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = src + utf8.size();
  while (src < end) {
    const unsigned char* stop = src + std::min<std::size_t>(kBlock, end - src);
    EnsureRoom(out, written + 2 * static_cast<std::size_t>(stop - src) + 16);
    char* dst = reinterpret_cast<char*>(out.data()) + written;
    src = TableUtf8ToGb18030<true>(*tables, &marks, src, stop, end, dst);
    written = static_cast<std::size_t>(dst - reinterpret_cast<char*>(out.data()));
    if (src >= stop) continue;
    const unsigned char* segmentEnd = IcuSegmentEnd(*tables, marks, src, end);
    written = ComposeThroughIcu(
        {reinterpret_cast<const char*>(src), static_cast<std::size_t>(segmentEnd - src)}, out,
        written);
    src = segmentEnd;
  }
  out.resize(written);
  return out;
}

namespace {

// What the UTF-8 bytes from a byte that is no continuation byte hold, as a
// decoder taking them one at a time knows it: a whole character, bytes that
// can never be one (each of which a decoder replaces, starting afresh after
// them), or the start of a character whose last bytes have not come yet.
enum class SequenceKind { kWhole, kIllFormed, kUnfinished };
struct Sequence {
  SequenceKind kind;
  UChar32 c;  // kWhole only
};

Sequence SequenceAt(const unsigned char* src, const unsigned char* end) {
  if (src[0] < 0x80) return {SequenceKind::kWhole, src[0]};
  const Utf8Lead rule = Utf8LeadOf(src[0]);
  if (rule.length == 0) return {SequenceKind::kIllFormed, 0};
  UChar32 c = src[0] & (0x7F >> rule.length);
  for (int k = 1; k < rule.length; ++k) {
    if (src + k == end) return {SequenceKind::kUnfinished, 0};
    const unsigned char b = src[k];
    const bool fits = k == 1 ? b >= rule.low && b <= rule.high : (b & 0xC0) == 0x80;
    if (!fits) return {SequenceKind::kIllFormed, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {SequenceKind::kWhole, c};
}

}  // namespace

std::size_t SettledUtf8Length(std::string_view utf8, bool composing) {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = begin + utf8.size();
  // A decoder meets each byte that is no continuation byte afresh: whatever
  // came before it is settled there. Looking back from the end, the first
  // such byte that starts something known and, when composing, no mark is
  // where the settled bytes end; plain conversion waits only for an
  // unfinished sequence.
  for (const unsigned char* at = end; at != begin;) {
    --at;
    if ((*at & 0xC0) == 0x80) continue;
    const Sequence sequence = SequenceAt(at, end);
    if (!composing) {
      return sequence.kind == SequenceKind::kUnfinished ? static_cast<std::size_t>(at - begin)
                                                        : utf8.size();
    }
    if (sequence.kind == SequenceKind::kIllFormed ||
        (sequence.kind == SequenceKind::kWhole && !IsMark(sequence.c))) {
      return static_cast<std::size_t>(at - begin);
    }
  }
  return composing ? 0 : utf8.size();
}

}  // namespace quibo::convert
