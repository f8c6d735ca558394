#include "text/percent.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUIBO_DECODE_VECTORS 1
#endif

#include "text/ascii.h"
#include "text/encodings.h"
#include "text/hex.h"

namespace quibo {
namespace {

// "%XX" of every byte, with a fourth byte to spare, as one 4-byte word each.
struct Escape {
  char text[4];
};
constexpr std::array<Escape, 256> MakeEscapes() {
  std::array<Escape, 256> escapes{};
  for (int b = 0; b < 256; ++b)
    escapes[b] = {{'%', kUpperHexDigits[b >> 4], kUpperHexDigits[b & 0xF], 0}};
  return escapes;
}
constexpr std::array<Escape, 256> kEscapes = MakeEscapes();

constexpr bool IsSafe(unsigned b) {
  return b == '-' || b == '.' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
         (b >= 'a' && b <= 'z');
}

// A byte's digit value: its place in "0123456789ABCDEF" after upper-casing,
// and -2 for a byte that is not there. Lenient on purpose: servers send
// malformed escapes and the reply must still show.
constexpr std::array<int, 256> MakeDigitValues() {
  std::array<int, 256> v{};
  for (int b = 0; b < 256; ++b) {
    const int up = static_cast<unsigned char>(AsciiToUpper(static_cast<char>(b)));
    v[b] = -2;
    for (int k = 0; k < 16; ++k) {
      if (kUpperHexDigits[k] == up) v[b] = k;
    }
  }
  return v;
}
constexpr std::array<int, 256> kDigitValue = MakeDigitValues();

// The high digit's share, 16 times its value, so a byte decodes with one add.
constexpr std::array<int, 256> MakeHighShares() {
  std::array<int, 256> v{};
  for (int b = 0; b < 256; ++b) v[b] = 16 * kDigitValue[b];
  return v;
}
constexpr std::array<int, 256> kHighShare = MakeHighShares();

// The byte the escape at `at` stands for; both its digits are in the text.
unsigned char EscapedByte(const unsigned char* src, std::size_t at) {
  return static_cast<unsigned char>((kHighShare[src[at + 1]] + kDigitValue[src[at + 2]]) & 0xFF);
}

#ifdef QUIBO_DECODE_VECTORS
// Five escapes, "%XX" five times in 15 bytes, at a time while 16 bytes are
// left: the digits of all five are valued side by side, each byte made as
// 16 * high + low in byte arithmetic (so a non-digit's -2 wraps as in
// EscapedByte) and the five gathered with one shuffle. Writes 8 bytes and
// moves `dst` on by 5; `dst` never runs ahead of `i`, so they fit. Returns
// where it stopped.
__attribute__((target("ssse3"))) std::size_t DecodeFivesAtATime(const unsigned char* src,
                                                                std::size_t n, std::size_t i,
                                                                char*& dst) {
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i lowerCase = _mm_set1_epi8(0x20);
  const __m128i a = _mm_set1_epi8('a');
  const __m128i five = _mm_set1_epi8(5);
  const __m128i ten = _mm_set1_epi8(10);
  const __m128i notADigit = _mm_set1_epi8(-2);
  const __m128i highNibble = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i gather = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  while (i + 16 <= n) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const int percents = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, percent));
    if ((percents & 0x1249) != 0x1249) break;  // '%' at 0, 3, 6, 9 and 12
    const __m128i digit = _mm_sub_epi8(bytes, zero);
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit);
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(bytes, lowerCase), a);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter);
    __m128i value =
        _mm_or_si128(_mm_and_si128(isDigit, digit), _mm_andnot_si128(isDigit, notADigit));
    value = _mm_or_si128(_mm_and_si128(isLetter, _mm_add_epi8(letter, ten)),
                         _mm_andnot_si128(isLetter, value));
    const __m128i high = _mm_and_si128(_mm_slli_epi16(value, 4), highNibble);
    const __m128i decoded = _mm_add_epi8(high, _mm_srli_si128(value, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(decoded, gather));
    dst += 5;
    i += 15;
  }
  return i;
}

bool HasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}
#endif

// Decodes a run of escapes from `i` while it lasts, without bounds checks
// beyond the run. Returns where it stopped; `dst` moves on.
std::size_t DecodeEscapeRun(const unsigned char* src, std::size_t n, std::size_t i, char*& dst) {
#ifdef QUIBO_DECODE_VECTORS
  if (HasSsse3()) i = DecodeFivesAtATime(src, n, i, dst);
#endif
  while (i + 11 < n && src[i] == '%' && src[i + 3] == '%' && src[i + 6] == '%' &&
         src[i + 9] == '%') {
    dst[0] = static_cast<char>(EscapedByte(src, i));
    dst[1] = static_cast<char>(EscapedByte(src, i + 3));
    dst[2] = static_cast<char>(EscapedByte(src, i + 6));
    dst[3] = static_cast<char>(EscapedByte(src, i + 9));
    dst += 4;
    i += 12;
  }
  return i;
}

// Decodes from the start while a whole escape fits, without bounds checks,
// keeping every decoded byte (zero bytes too) so that no write waits on the
// table look-ups. Returns where it stopped; `dst` moves on.
std::size_t DecodeWhileWhole(const unsigned char* src, std::size_t n, char*& dst) {
  std::size_t i = 0;
  while (i + 2 < n) {
    // Escaped text comes in long runs of escapes.
    i = DecodeEscapeRun(src, n, i, dst);
    if (i + 2 >= n) break;
    if (src[i] == '%') {
      *dst++ = static_cast<char>(EscapedByte(src, i));
      i += 3;
    } else {
      *dst++ = static_cast<char>(src[i++]);
    }
  }
  return i;
}

// As DecodeWhileWhole, dropping escaped zero bytes: for the rare text that
// holds one, decoded a second time.
std::size_t DecodeWhileWholeDroppingZeros(const unsigned char* src, std::size_t n, char*& dst) {
  std::size_t i = 0;
  while (i + 2 < n) {
    if (src[i] == '%') {
      const unsigned char decoded = EscapedByte(src, i);
      *dst = static_cast<char>(decoded);
      dst += decoded != 0;
      i += 3;
    } else {
      *dst++ = static_cast<char>(src[i++]);
    }
  }
  return i;
}

// The last one or two bytes from `i`: a digit past the end counts as 0.
void DecodeTail(const unsigned char* src, std::size_t n, std::size_t i, char*& dst) {
  while (i < n) {
    if (src[i] != '%') {
      *dst++ = static_cast<char>(src[i++]);
      continue;
    }
    const int hi = i + 1 < n ? kHighShare[src[i + 1]] : 0;
    const auto decoded = static_cast<unsigned char>(hi & 0xFF);
    if (decoded != 0) *dst++ = static_cast<char>(decoded);
    i += 3;
  }
}

}  // namespace

Text PercentEncode(const Text& text, EncodeOptions options) {
  const Text utf8 = options.asUtf8 ? GbkToUtf8(text) : Text();
  const Text& source = options.asUtf8 ? utf8 : text;
  if (!options.keepSafeBytes) {
    // One 4-byte store an escape, each overwriting the spare byte the last
    // one left: the room for one more byte is trimmed at the end.
    Text out(source.size() * 3 + 1, '\0');
    char* dst = out.data();
    for (unsigned char b : source) {
      std::memcpy(dst, &kEscapes[b], 4);
      dst += 3;
    }
    out.pop_back();
    return out;
  }
  Text out(source.size() * 3, '\0');
  char* dst = out.data();
  for (unsigned char b : source) {
    if (IsSafe(b)) {
      *dst++ = static_cast<char>(b);
    } else {
      dst[0] = '%';
      dst[1] = kUpperHexDigits[b >> 4];
      dst[2] = kUpperHexDigits[b & 0xF];
      dst += 3;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::size_t PercentSettledLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      ++i;
    } else if (i + 2 < text.size()) {
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

Text PercentDecode(const Text& text, DecodeOptions options) {
  const std::size_t n = text.size();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  Text out(n, '\0');
  char* const begin = out.data();
  char* dst = begin;
  std::size_t i = DecodeWhileWhole(src, n, dst);
  if (std::memchr(begin, 0, static_cast<std::size_t>(dst - begin)) != nullptr) {
    dst = begin;
    i = DecodeWhileWholeDroppingZeros(src, n, dst);
  }
  DecodeTail(src, n, i, dst);
  out.resize(static_cast<std::size_t>(dst - begin));
  if (options.asUtf8) return Utf8ToGbk(out);
  return out;
}

}  // namespace quibo
