// Percent-encoding, code-page conversion and text primitives, each beside an
// anchor measured in the same run: libcurl's escaping, ICU and glibc iconv,
// and std::string_view routines that ignore the character walk.
#include <curl/curl.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/callgrind.h"
#include "bench/corpus.h"
#include "bench/report.h"
#include "text/encodings.h"
#include "text/percent.h"
#include "text/primitives.h"

namespace quibo::bench {
namespace {

// The sizes under test are a 60-byte message, a 64 KiB buffer for percent-encoding and a 50 MB
// corpus for conversion. Each becomes a benchmark's range(0) and the "/N" suffix of its name,
// which the row builders look up.
constexpr std::size_t kMessage = 60;
constexpr std::size_t kBuffer = 64 * 1024;
constexpr std::size_t kCorpus = 50 * 1000 * 1000;

// Builds the text of each size once and keeps it for the process, so every benchmark of one size
// reads the same bytes and generation stays out of the timed loops. The reference stays valid
// because std::map never moves its elements.
const std::string& Gbk(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& s = cache[size];
  if (s.empty()) s = MixedGbk(size);
  return s;
}
// The same text converted to UTF-8 by our own converter and cached per size; the UTF-8 benchmarks
// and their anchors all start from this one string.
const std::string& Utf8(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& s = cache[size];
  if (s.empty()) s = GbkToUtf8(Gbk(size));
  return s;
}
// The same text percent-encoded by our encoder and cached per size, so both decoders read
// identical input.
const std::string& Escaped(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& s = cache[size];
  if (s.empty()) s = PercentEncode(Gbk(size));
  return s;
}

// Bytes per run times the number of runs, which the benchmark library turns into a
// bytes-per-second rate.
void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- percent-encoding --------------------------------------------------
void EncodeOurs(benchmark::State& state) {
  const Text& in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PercentEncode(in));
  SetBytes(state, in.size());
}
void EncodeCurl(benchmark::State& state) {
  const std::string& in = Gbk(state.range(0));
  for (auto _ : state) {
    // Each call returns a new allocation that goes back through curl_free inside the loop, so the
    // allocation and the free are both timed.
    char* out = curl_easy_escape(nullptr, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out);
    curl_free(out);
  }
  SetBytes(state, in.size());
}
void DecodeOurs(benchmark::State& state) {
  const Text& in = Escaped(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PercentDecode(in));
  SetBytes(state, in.size());
}
void DecodeCurl(benchmark::State& state) {
  const std::string& in = Escaped(state.range(0));
  for (auto _ : state) {
    int length = 0;
    // length receives the decoded size; nothing reads it after the call.
    char* out = curl_easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &length);
    benchmark::DoNotOptimize(out);
    curl_free(out);
  }
  SetBytes(state, in.size());
}
// Both sizes are registered, giving names such as "EncodeOurs/60" and "EncodeOurs/65536" that
// PercentRows looks up.
BENCHMARK(EncodeOurs)->Arg(kMessage)->Arg(kBuffer);
BENCHMARK(EncodeCurl)->Arg(kMessage)->Arg(kBuffer);
BENCHMARK(DecodeOurs)->Arg(kMessage)->Arg(kBuffer);
BENCHMARK(DecodeCurl)->Arg(kMessage)->Arg(kBuffer);

// ---- code-page conversion ------------------------------------------------
// The anchors convert the same bytes between the same charsets, the way
// their users call them: one reused converter pair, one pass.
struct IcuPair {
  UConverter* from;
  UConverter* to;
  // Opens one converter from charset f and one to charset t. They are kept for the pair's
  // lifetime, so a benchmark pays the opening once, before its loop.
  IcuPair(const char* f, const char* t) {
    UErrorCode status = U_ZERO_ERROR;
    from = ucnv_open(f, &status);
    to = ucnv_open(t, &status);
  }
  ~IcuPair() {
    ucnv_close(from);
    ucnv_close(to);
  }
  // Converts in one ucnv_convertEx call through ICU's own pivot buffer (the null pivot arguments),
  // with reset and flush both true. The result is left in `out`.
  std::string Convert(const std::string& in, std::string& out) {
    // Room for twice the input plus 16 bytes, e.g. 60 bytes in gives 136 bytes of room.
    out.resize(in.size() * 2 + 16);
    char* dst = out.data();
    const char* src = in.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &dst, out.data() + out.size(), &src, in.data() + in.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &status);
    // dst has advanced past the last byte written, so dst minus the start is the output length.
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return {};
  }
};

struct IconvPair {
  iconv_t cd;
  // iconv_open takes the target charset first, hence the order (t, f).
  IconvPair(const char* f, const char* t) : cd(iconv_open(t, f)) {}
  ~IconvPair() { iconv_close(cd); }
  void Convert(const std::string& in, std::string& out) {
    out.resize(in.size() * 2 + 16);
    // The const_cast is there only because iconv's prototype takes char**; iconv reads the input
    // without writing to it.
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    // A call with null input resets the descriptor's shift state, so each conversion starts as a
    // freshly opened descriptor would.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // dstLeft is the room left unused, e.g. 136 bytes of room with 20 left means 116 bytes were
    // written.
    out.resize(out.size() - dstLeft);
  }
};

void GbkToUtf8Ours(benchmark::State& state) {
  const Text& in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(GbkToUtf8(in));
  SetBytes(state, in.size());
}
void GbkToUtf8Icu(benchmark::State& state) {
  const std::string& in = Gbk(state.range(0));
  IcuPair icu("GB18030", "UTF-8");
  std::string out;
  for (auto _ : state) {
    std::string fresh;  // ours returns a new value each call; so does the anchor
    icu.Convert(in, fresh);
    benchmark::DoNotOptimize(fresh);
  }
  SetBytes(state, in.size());
}
void GbkToUtf8Iconv(benchmark::State& state) {
  const std::string& in = Gbk(state.range(0));
  IconvPair ic("GB18030", "UTF-8");
  for (auto _ : state) {
    std::string fresh;
    ic.Convert(in, fresh);
    benchmark::DoNotOptimize(fresh);
  }
  SetBytes(state, in.size());
}
void Utf8ToGbkOurs(benchmark::State& state) {
  const Text& in = Utf8(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToGbk(in));
  SetBytes(state, in.size());
}
void Utf8ToGbkIcu(benchmark::State& state) {
  const std::string& in = Utf8(state.range(0));
  IcuPair icu("UTF-8", "GB18030");
  for (auto _ : state) {
    std::string fresh;
    icu.Convert(in, fresh);
    benchmark::DoNotOptimize(fresh);
  }
  SetBytes(state, in.size());
}
void Utf8ToGbkIconv(benchmark::State& state) {
  const std::string& in = Utf8(state.range(0));
  IconvPair ic("UTF-8", "GB18030");
  for (auto _ : state) {
    std::string fresh;
    ic.Convert(in, fresh);
    benchmark::DoNotOptimize(fresh);
  }
  SetBytes(state, in.size());
}
void Utf8BytesToGbkOurs(benchmark::State& state) {
  const std::string& text = Utf8(state.range(0));
  // Copies the UTF-8 text into Bytes before the loop, so Utf8BytesToGbk is timed on its own input
  // type without the copy.
  Bytes in(text.begin(), text.end());
  for (auto _ : state) benchmark::DoNotOptimize(Utf8BytesToGbk(in));
  SetBytes(state, in.size());
}
// The conversion benchmarks use the message and the 50 MB corpus, and report their times in
// microseconds.
BENCHMARK(GbkToUtf8Ours)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(GbkToUtf8Icu)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(GbkToUtf8Iconv)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(Utf8ToGbkOurs)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(Utf8ToGbkIcu)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(Utf8ToGbkIconv)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(Utf8BytesToGbkOurs)->Arg(kMessage)->Arg(kCorpus)->Unit(benchmark::kMicrosecond);

// ---- text primitives -------------------------------------------------------
constexpr std::string_view kAbsent = "zq#9";
// The separator for both split benchmarks and for the Split instruction count.
constexpr std::string_view kComma = "\xA3\xAC";

void FindOurs(benchmark::State& state) {
  const Text& in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(FindText(in, kAbsent));
  SetBytes(state, in.size());
}
void FindNaive(benchmark::State& state) {
  std::string_view in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(in.find(kAbsent));
  SetBytes(state, in.size());
}
void SplitOurs(benchmark::State& state) {
  const Text& in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(SplitText(in, kComma));
  SetBytes(state, in.size());
}
void SplitNaive(benchmark::State& state) {
  std::string_view in = Gbk(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> items;
    std::size_t i = 0;
    // Each hit closes the item before it, and the search resumes after the separator. With
    // separator "|", "a||b" gives "a", "", "b", while "a|b|" gives "a", "b": empty items between
    // separators are kept, but an empty tail is not, since the tail is added only when i < size.
    for (std::size_t hit = in.find(kComma); hit != in.npos; hit = in.find(kComma, i)) {
      items.emplace_back(in.substr(i, hit - i));
      i = hit + kComma.size();
    }
    if (i < in.size()) items.emplace_back(in.substr(i));
    benchmark::DoNotOptimize(items);
  }
  SetBytes(state, in.size());
}
void ReplaceOurs(benchmark::State& state) {
  const Text& in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ReplaceText(in, "ok", "OK!"));
  SetBytes(state, in.size());
}
void ReplaceNaive(benchmark::State& state) {
  std::string_view in = Gbk(state.range(0));
  for (auto _ : state) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    // Copies the text between hits, then the replacement, and skips the two pattern bytes. "ook"
    // finds "ok" at 1, appends "o" and "OK!", sets i to 3, and ends as "oOK!".
    for (std::size_t hit = in.find("ok"); hit != in.npos; hit = in.find("ok", i)) {
      out.append(in.substr(i, hit - i)).append("OK!");
      i = hit + 2;
    }
    out.append(in.substr(i));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, in.size());
}
// Pads both ends with spaces and a two-byte pair, so each trim loop has single-byte and
// double-byte padding to strip.
std::string Padded(std::size_t size) {
  return "  \xA1\xA1 " + Gbk(size) + "  \xA1\xA1";
}
void TrimOurs(benchmark::State& state) {
  const Text in = Padded(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TrimSpaces(in));
  SetBytes(state, in.size());
}
void TrimNaive(benchmark::State& state) {
  const std::string in = Padded(state.range(0));
  for (auto _ : state) {
    std::string_view v = in;
    // Strips a leading space one byte at a time and the pair two bytes at a time. Padded's front
    // takes four steps of 1, 1, 2 and 1 bytes. substr(0, 2) clamps on a one-byte view, so no size
    // check is needed here.
    while (!v.empty() && (v.front() == ' ' || v.substr(0, 2) == "\xA1\xA1")) {
      v.remove_prefix(v.front() == ' ' ? 1 : 2);
    }
    // The back needs the size check, because v.size() - 2 would wrap around on a one-byte view.
    while (!v.empty() &&
           (v.back() == ' ' || (v.size() >= 2 && v.substr(v.size() - 2) == "\xA1\xA1"))) {
      v.remove_suffix(v.back() == ' ' ? 1 : 2);
    }
    // Copying the view gives the anchor an owned string as its result.
    benchmark::DoNotOptimize(std::string(v));
  }
  SetBytes(state, in.size());
}
void RemoveOurs(benchmark::State& state) {
  const Text& in = Gbk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(RemoveSpaces(in));
  SetBytes(state, in.size());
}
void RemoveNaive(benchmark::State& state) {
  std::string_view in = Gbk(state.range(0));
  for (auto _ : state) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == ' ') continue;
      // The pair is dropped as a unit only when both bytes are present; a lone \xA1 at the end is
      // kept.
      if (in[i] == '\xA1' && i + 1 < in.size() && in[i + 1] == '\xA1') {
        ++i;
        continue;
      }
      out.push_back(in[i]);
    }
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, in.size());
}

// 64 KB and 16 MB inputs for the primitives. The 16 MB runs give the time rows, and the
// instruction rows compare the two sizes.
constexpr int64_t kSmall = 64 * 1000, kLarge = 16 * 1000 * 1000;
#define TEXT_BENCH(fn) BENCHMARK(fn)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)
TEXT_BENCH(FindOurs);
TEXT_BENCH(FindNaive);
TEXT_BENCH(SplitOurs);
TEXT_BENCH(SplitNaive);
TEXT_BENCH(ReplaceOurs);
TEXT_BENCH(ReplaceNaive);
TEXT_BENCH(TrimOurs);
TEXT_BENCH(TrimNaive);
TEXT_BENCH(RemoveOurs);
TEXT_BENCH(RemoveNaive);

// One run of a primitive on `size` bytes, counted by callgrind from the
// start of the call to its end: instructions do not grow with the cache
// misses that make a 16 MB text dearer per MB in time, so they show what the
// algorithm itself adds with the size.
int CountOnce(std::string_view fn, std::size_t size) {
  // Only Trim needs the padded text; `padded` lives in this scope so `in` can refer to it, and it
  // stays empty for the other functions. Both inputs are built before instrumentation starts, so
  // generating them is not counted.
  const Text padded = fn == "Trim" ? Padded(size) : Text();
  const Text& in = fn == "Trim" ? padded : Gbk(size);
  // Counting runs only between these two macros, which relies on the --instr-atstart=no passed by
  // InstructionsPerMb.
  CALLGRIND_START_INSTRUMENTATION;
  // An fn matching none of these names runs nothing, and the count covers only the start and stop
  // themselves.
  if (fn == "Find") benchmark::DoNotOptimize(FindText(in, kAbsent));
  if (fn == "Split") benchmark::DoNotOptimize(SplitText(in, kComma));
  if (fn == "Replace") benchmark::DoNotOptimize(ReplaceText(in, "ok", "OK!"));
  if (fn == "Trim") benchmark::DoNotOptimize(TrimSpaces(in));
  if (fn == "Remove") benchmark::DoNotOptimize(RemoveSpaces(in));
  CALLGRIND_STOP_INSTRUMENTATION;
  return 0;
}

// Instructions per MB of one run of `fn` on `size` bytes; 0 when callgrind failed.
double InstructionsPerMb(const std::string& fn, std::size_t size) {
  // Runs this executable again as "--count fn size" under callgrind. For example, 12,000,000
  // instructions on 16,000,000 bytes gives 12e6 / 16 = 750,000 Ir/MB.
  const auto ir = CallgrindInstructions({OwnExecutable(), "--count", fn, std::to_string(size)},
                                        {"--instr-atstart=no"});
  return ir ? static_cast<double>(*ir) / (static_cast<double>(size) / 1e6) : 0;
}

// What RunAll measured, and the table's rows made of it so far.
struct RowTable {
  // Results keyed by full benchmark name with its "/size" suffix, as RunAll returns them.
  std::map<std::string, Measured> measured;
  std::vector<Row> rows;
};

// operator[] inserts a default-constructed Measured for a name that was not run, so a missing
// benchmark reads as that default instead of failing.
double Mbps(RowTable& t, const std::string& name) {
  return t.measured[name].bytesPerSecond / 1e6;
}
double Ns(RowTable& t, const std::string& name) {
  return t.measured[name].nsPerIteration;
}
// A row for a rate where more is better. The ratio is ours over the anchor, e.g. 800 MB/s against
// 100 MB/s gives 8, which is compared with the budget. An anchor of 0 or less gives a ratio of 0
// instead of a division by zero.
void Higher(RowTable& t, std::string name, double ours, double anchor, std::string anchorName,
            double budget) {
  t.rows.push_back({std::move(name), "MB/s", ours, anchor, std::move(anchorName),
                    anchor > 0 ? ours / anchor : 0, budget, Better::kHigher});
}
// The same for costs where less is better, with the unit given by the caller, ns or Ir/MB.
void Lower(RowTable& t, std::string name, std::string unit, double ours, double anchor,
           std::string anchorName, double budget) {
  t.rows.push_back({std::move(name), std::move(unit), ours, anchor, std::move(anchorName),
                    anchor > 0 ? ours / anchor : 0, budget, Better::kLower});
}

// "/60", the name suffix of the message-size runs, shared by the percent and conversion rows.
const std::string kMsg = "/" + std::to_string(kMessage);

void PercentRows(RowTable& r) {
  const std::string buf = "/" + std::to_string(kBuffer);
  Higher(r, "PercentEncode 60 B", Mbps(r, "EncodeOurs" + kMsg), Mbps(r, "EncodeCurl" + kMsg),
         "curl_easy_escape", 8);
  Higher(r, "PercentEncode 64 KiB", Mbps(r, "EncodeOurs" + buf), Mbps(r, "EncodeCurl" + buf),
         "curl_easy_escape", 8);
  Higher(r, "PercentDecode 60 B", Mbps(r, "DecodeOurs" + kMsg), Mbps(r, "DecodeCurl" + kMsg),
         "curl_easy_unescape", 3);
  Higher(r, "PercentDecode 64 KiB", Mbps(r, "DecodeOurs" + buf), Mbps(r, "DecodeCurl" + buf),
         "curl_easy_unescape", 3);
}

// Each conversion against the faster of ICU and iconv on the corpus, and
// against a direct ICU call on a message.
void ConversionRows(RowTable& r) {
  const std::string big = "/" + std::to_string(kCorpus);
  for (const char* op : {"GbkToUtf8", "Utf8ToGbk", "Utf8BytesToGbk"}) {
    const std::string o = op;
    // Utf8BytesToGbk has no anchor benchmarks of its own, so it borrows the Utf8ToGbk anchors,
    // which convert the same text.
    const std::string anchorOp = o == "Utf8BytesToGbk" ? "Utf8ToGbk" : o;
    const double icu = Mbps(r, anchorOp + "Icu" + big), ic = Mbps(r, anchorOp + "Iconv" + big);
    // The corpus anchor is whichever of ICU and iconv reached more MB/s, named accordingly; a tie
    // names ICU. E.g. ICU at 400 and iconv at 300 gives an anchor of 400.
    Higher(r, o + " 50 MB", Mbps(r, o + "Ours" + big), std::max(icu, ic),
           icu >= ic ? "ICU ucnv_convertEx" : "glibc iconv", 0.9);
    // The message row compares ns per call against ICU alone.
    Lower(r, o + " 60 B message", "ns", Ns(r, o + "Ours" + kMsg), Ns(r, anchorOp + "Icu" + kMsg),
          "ICU ucnv_convertEx", 1.5);
  }
}

void PrimitiveRows(RowTable& r, bool smoke) {
  const std::string large = "/" + std::to_string(kLarge);
  struct {
    const char* name;
    const char* fn;
    double budget;
  } prims[] = {{"FindText absent", "Find", 3},
               {"SplitText", "Split", 10},
               {"ReplaceText", "Replace", 10},
               {"TrimSpaces", "Trim", 10},
               {"RemoveSpaces", "Remove", 10}};
  for (const auto& p : prims) {
    const std::string f = p.fn;
    Lower(r, std::string(p.name) + " 16 MB", "ns", Ns(r, f + "Ours" + large),
          Ns(r, f + "Naive" + large), "string_view", p.budget);
    // Instructions per MB at 16 MB over the same at 64 KB; a ratio near 1 means the cost grows in
    // proportion to the size. A smoke run counts 64 KB on both sides, which avoids a 16 MB
    // callgrind run per primitive.
    Lower(r, std::string(p.name) + " per MB, 16 MB vs 64 KB", "Ir/MB",
          InstructionsPerMb(f, smoke ? kSmall : kLarge), InstructionsPerMb(f, kSmall),
          "itself at 64 KB", 1.2);
  }
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  // A child started by InstructionsPerMb lands here. It does only the one counted run, skipping
  // libcurl setup and the benchmarks; a size that is not a number parses as 0.
  if (argc == 4 && std::string_view(argv[1]) == "--count") {
    return CountOnce(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  // libcurl is set up once before any benchmark and cleaned up after the rows are published.
  curl_global_init(CURL_GLOBAL_ALL);
  const bool smoke = SmokeRun(argc, argv);
  // RunAll runs the registered benchmarks; the row builders only read its results, so they must
  // come after it.
  RowTable rows{RunAll(argc, argv), {}};
  PercentRows(rows);
  ConversionRows(rows);
  PrimitiveRows(rows, smoke);
  const int missed = Publish(rows.rows, JsonPathArgument(argc, argv));
  curl_global_cleanup();
  return missed == 0 ? 0 : 1;
}
