// Window start-up: from process start to the first paint of ChatWindow, and
// the peak resident set, against a minimal Qt window started the same way.
// The two programs are started alternately, one at a time, on the X server
// of $DISPLAY, then again as native Wayland clients of a headless weston of
// the benchmark's own; each prints its paint time and ends, and the medians
// are compared.
#include <time.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/report.h"
#include "bench/window_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_folder.h"

namespace quibo::bench {
namespace {

using namespace std::chrono_literals;

struct Sample {
  double ms = 0;      // spawn to first paint
  double rssMib = 0;  // peak resident set
};

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Starts `program` (under LANG=`language` when one is given), waits for its
// "painted <ns>" line and its end; nothing when it does not paint or end
// cleanly.
std::optional<Sample> StartOnce(const std::string& program, const char* language = nullptr) {
  test::ChildOptions options;
  if (language != nullptr) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
      options.environment.emplace_back(name, std::nullopt);
    }
    options.environment.emplace_back("LANG", language);
  }
  const long long spawned = MonotonicNs();
  test::ChildProcess child({program}, std::move(options));
  if (!child.Started()) return std::nullopt;
  const std::optional<std::string> line =
      child.WaitForLine([](const std::string& l) { return l.rfind("painted ", 0) == 0; }, 60s);
  const std::optional<int> exit = child.WaitForExit(60s);
  if (!line || exit != 0) {
    std::fprintf(stderr, "%s did not paint and end:\n%s\n", program.c_str(),
                 child.Transcript().c_str());
    return std::nullopt;
  }
  const long long painted = std::stoll(line->substr(8));
  return Sample{static_cast<double>(painted - spawned) / 1e6,
                static_cast<double>(child.PeakRssKib()) / 1024.0};
}

// The medians of alternated starts of the chat window and the minimal one.
struct Medians {
  double chatMs = 0, minimalMs = 0, chatRss = 0, minimalRss = 0;
};

std::optional<Medians> StartAlternately(long runs, bool smoke, const char* session) {
  const std::string programs[2] = {QUIBO_STARTUP_CHAT, QUIBO_STARTUP_MINIMAL};
  std::vector<double> ms[2], rss[2];
  // One unrecorded start of each first (file and font caches), then pairs
  // whose order alternates, so neither program always follows the other.
  for (long run = smoke ? 0 : -1; run < runs; ++run) {
    const int first = run % 2 == 0 ? 0 : 1;
    for (int k : {first, 1 - first}) {
      const std::optional<Sample> sample = StartOnce(programs[k]);
      if (!sample) return std::nullopt;
      if (run < 0) continue;
      ms[k].push_back(sample->ms);
      rss[k].push_back(sample->rssMib);
      std::printf("%-7s %-10s start-up %8.1f ms  peak RSS %7.1f MiB\n", session,
                  k == 0 ? "ChatWindow" : "minimal", sample->ms, sample->rssMib);
    }
  }
  return Medians{Median(ms[0]), Median(ms[1]), Median(rss[0]), Median(rss[1])};
}

// The chat window's start-up in Chinese against English: the same program
// alternately under zh_CN.UTF-8 (quibo's catalogue and Qt's own loaded) and
// C.UTF-8 (neither); the medians of each.
std::optional<std::pair<double, double>> StartInEachLanguage(long runs, bool smoke) {
  const char* languages[2] = {"zh_CN.UTF-8", "C.UTF-8"};
  std::vector<double> ms[2];
  for (long run = smoke ? 0 : -1; run < runs; ++run) {
    const int first = run % 2 == 0 ? 0 : 1;
    for (int k : {first, 1 - first}) {
      const std::optional<Sample> sample = StartOnce(QUIBO_STARTUP_CHAT, languages[k]);
      if (!sample) return std::nullopt;
      if (run < 0) continue;
      ms[k].push_back(sample->ms);
      std::printf("X11     %-11s start-up %8.1f ms\n", languages[k], sample->ms);
    }
  }
  return std::pair{Median(ms[0]), Median(ms[1])};
}

// A headless weston on a runtime folder of its own, for as long as this
// lives; the environment then names it, and no X11 display, for the
// programs started meanwhile.
class HeadlessWeston {
 public:
  HeadlessWeston()
      : weston_({"/usr/bin/weston", "--backend=headless-backend.so", "--socket=quibo-bench",
                 "--idle-time=0"},
                Options(folder_)) {}
  [[nodiscard]] bool Ready() {
    const std::string socket = folder_.Path("quibo-bench");
    for (int tries = 0; tries < 600 && weston_.Started(); ++tries) {
      if (access(socket.c_str(), F_OK) == 0) {
        setenv("WAYLAND_DISPLAY", "quibo-bench", 1);
        setenv("QT_QPA_PLATFORM", "wayland", 1);
        unsetenv("DISPLAY");
        return true;
      }
      usleep(50'000);  // weston makes its socket within a second or so
    }
    std::fprintf(stderr, "weston did not start:\n%s\n", weston_.Transcript().c_str());
    return false;
  }

 private:
  static test::ChildOptions Options(const test::TestFolder& folder) {
    chmod(folder.Path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
    test::ChildOptions options;
    options.stopSignal = SIGTERM;
    return options;
  }
  test::TestFolder folder_;
  test::ChildProcess weston_;
};

}  // namespace
}  // namespace quibo::bench

int main(int argc, char** argv) {
  using namespace quibo::bench;
  const bool smoke = SmokeRun(argc, argv);
  const long runs = smoke ? 1 : LongArgument(argc, argv, "runs", 15);
  // Both programs get the platform the chat program would choose for itself.
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  const std::optional<Medians> x11 = StartAlternately(runs, smoke, "X11");
  if (!x11) return 2;
  const auto languages = StartInEachLanguage(runs, smoke);
  if (!languages) return 2;
  HeadlessWeston weston;
  if (!weston.Ready()) return 2;
  const std::optional<Medians> wayland = StartAlternately(runs, smoke, "Wayland");
  if (!wayland) return 2;
  if (smoke) return 0;

  std::vector<Row> rows;
  auto lower = [&](std::string name, std::string unit, double ours, double anchor, double budget) {
    rows.push_back({std::move(name), std::move(unit), ours, anchor, "minimal Qt window",
                    anchor > 0 ? ours / anchor : 0, budget, Better::kLower});
  };
  lower("Window start-up to first paint (median)", "ms", x11->chatMs, x11->minimalMs, 1.1);
  lower("Window start-up peak RSS (median)", "MiB", x11->chatRss, x11->minimalRss, 1.15);
  rows.push_back({"Start-up under zh_CN.UTF-8 (median)", "ms", languages->first, languages->second,
                  "the same under C.UTF-8",
                  languages->second > 0 ? languages->first / languages->second : 0, 1.05,
                  Better::kLower});
  lower("Wayland start-up to first paint (median)", "ms", wayland->chatMs, wayland->minimalMs, 1.1);
  lower("Wayland start-up peak RSS (median)", "MiB", wayland->chatRss, wayland->minimalRss, 1.15);
  return Publish(rows, JsonPathArgument(argc, argv)) == 0 ? 0 : 1;
}
