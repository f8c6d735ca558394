// The history: how many entries a second the writer thread commits, and
// what restoring a 10,000-entry transcript costs the window's first paint
// against the same start-up without history.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_writer.h"
#include "app/testing/history_files.h"
#include "bench/report.h"
#include "bench/window_support.h"
#include "tests/support/child_process.h"
#include "text/encodings.h"

namespace quibo::bench {
namespace {

using namespace std::chrono_literals;

// A typical entry: a short Chinese sentence, as a transcript holds it (GBK).
history::Entry TypicalEntry(int n) {
  return {.who = n % 2 == 0 ? Speaker::kUser : Speaker::kRobot,
          .atMs = history::NowMs(),
          .text = Utf8ToGbk("今天天气很好，我们去公园散步吧 " + std::to_string(n)),
          .serviceUrl = "http://127.0.0.1:7780/ajax.php",
          .exchange = n / 2,
          .utf8 = {}};
}

// Entries a second from the first Add until all `count` are committed.
double WriterRate(const std::string& path, int count) {
  history::Opened opened = history::Store::Open(path);
  if (!opened.store) return 0;
  history::Writer writer(std::move(opened.store), nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) writer.Add(TypicalEntry(i));
  if (!writer.Flush(120s)) return 0;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Spawn to first paint of the restore program, restoring `history` (none: empty).
std::optional<double> StartOnce(const std::string& history) {
  setenv("QUIBO_BENCH_RESTORE", history.c_str(), 1);
  const long long spawned = MonotonicNs();
  test::ChildProcess child({QUIBO_STARTUP_RESTORE});
  unsetenv("QUIBO_BENCH_RESTORE");
  if (!child.Started()) return std::nullopt;
  const auto line =
      child.WaitForLine([](const std::string& l) { return l.rfind("painted ", 0) == 0; }, 60s);
  if (!line || child.WaitForExit(60s) != 0) {
    std::fprintf(stderr, "the restore program did not paint and end:\n%s\n",
                 child.Transcript().c_str());
    return std::nullopt;
  }
  return static_cast<double>(std::stoll(line->substr(8)) - spawned) / 1e6;
}

// The writer's rate over `runs` runs of `entries` entries, each into a file
// of its own in `folder` ("rate<run>.sqlite3"); nothing when a run fails.
std::optional<std::vector<double>> WriterRates(TestFolder& folder, int entries, long runs) {
  std::vector<double> rates;
  for (long run = 0; run < runs; ++run) {
    const double rate = WriterRate(folder.Path("rate" + std::to_string(run) + ".sqlite3"), entries);
    if (rate <= 0) return std::nullopt;
    rates.push_back(rate);
    std::printf("writer  %8.0f entries/s\n", rate);
  }
  return rates;
}

// Spawn to first paint without history and restoring `history`, alternating
// which goes first; a full run starts with one unrecorded pair.
struct FirstPaints {
  std::vector<double> bare, restored;  // ms
};

std::optional<FirstPaints> MeasureFirstPaints(const std::string& history, long runs, bool smoke) {
  FirstPaints paints;
  for (long run = smoke ? 0 : -1; run < runs; ++run) {
    const int first = run % 2 == 0 ? 0 : 1;
    for (int k : {first, 1 - first}) {
      const std::optional<double> took = StartOnce(k == 0 ? "" : history);
      if (!took) return std::nullopt;
      if (run < 0) continue;
      (k == 0 ? paints.bare : paints.restored).push_back(*took);
      std::printf("%-16s first paint %8.1f ms\n", k == 0 ? "no history" : "restore", *took);
    }
  }
  return paints;
}

std::vector<Row> HistoryRows(const std::vector<double>& rates, const FirstPaints& paints) {
  const double rate = Median(rates);
  const double bare = Median(paints.bare), restored = Median(paints.restored);
  return {
      {"History writer, 10,000 entries (median of 3)", "entries/s", rate, 10'000,
       "the rate required", rate / 10'000, 1.0, Better::kHigher},
      {"First paint with 10,000 entries restored (median)", "ms", restored, bare,
       "the same start-up without history", bare > 0 ? restored / bare : 0, 1.5, Better::kLower}};
}

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const int entries = smoke ? 100 : 10'000;
  const long runs = smoke ? 1 : LongArgument(argc, argv, "runs", 9);
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  quibo::TestFolder folder;

  const std::optional<std::vector<double>> rates = WriterRates(folder, entries, smoke ? 1 : 3);
  if (!rates) return 2;
  // One run's worth of entries to restore: the writer's own file.
  const std::optional<FirstPaints> paints =
      MeasureFirstPaints(folder.Path("rate0.sqlite3"), runs, smoke);
  if (!paints) return 2;
  if (smoke) return 0;
  return Publish(HistoryRows(*rates, *paints), JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}
