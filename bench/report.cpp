/*
 * Turns measurements into budget rows. RunAll runs the registered Google Benchmarks through a
 * reporter that keeps each name's time and throughput. Median and Percentile reduce samples.
 * Publish prints the rows, writes them as JSON with one object per line, and counts the misses.
 * ReadRows reads that JSON back by plain text search, so it reads only RowsJson's exact layout.
 */
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quibo::bench {
namespace {

// Leaves console output as it is while copying each successful iteration run into out_ by
// benchmark name; a later run of the same name replaces the earlier one.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(std::map<std::string, Measured>& out) : out_(out) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate runs such as the mean or median of repetitions are skipped, as are failed runs,
      // so only single runs reach the map.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Measured m;
      m.nsPerIteration = run.GetAdjustedRealTime();  // in the run's time unit
      // The time arrives in the run's unit and is scaled to ns: 2.5 in microseconds becomes 2500.
      if (run.time_unit == benchmark::kMicrosecond) m.nsPerIteration *= 1e3;
      if (run.time_unit == benchmark::kMillisecond) m.nsPerIteration *= 1e6;
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) m.bytesPerSecond = bytes->second;
      out_[run.benchmark_name()] = m;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, Measured>& out_;
};

// The value of `"key": "..."` in one line RowsJson wrote.
std::string StringField(const std::string& line, const std::string& key) {
  const std::size_t at = line.find("\"" + key + "\": \"");
  if (at == std::string::npos) return {};
  std::string value;
  // The value starts key.size()+5 past the match, skipping both quotes around the key, the colon,
  // the space and the opening quote. A backslash keeps the next character as it is, undoing
  // JsonString's escapes.
  for (std::size_t i = at + key.size() + 5; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  return value;
}

// The value of `"key": 1.5` in one line RowsJson wrote.
double NumberField(const std::string& line, const std::string& key) {
  const std::size_t at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return 0;
  // key.size()+4 skips the quoted key, the colon and the space; strtod stops at the comma that
  // follows, and a missing key gives 0.
  return std::strtod(line.c_str() + at + key.size() + 4, nullptr);
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quote and backslash get a backslash, the two that StringField undoes: a"b becomes
    // "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int CountMissed(const std::vector<Row>& rows) {
  return static_cast<int>(
      std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.Met(); }));
}

std::map<std::string, Measured> RunAll(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // The program's own --json= and --smoke are taken out, so Google Benchmark gets only its own
    // arguments.
    if (std::strncmp(argv[i], "--json=", 7) != 0 && std::strcmp(argv[i], "--smoke") != 0) {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::map<std::string, Measured> results;
  Collector collector(results);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return results;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // {3,1,2} gives 2; {4,1,3,2} sorts to 1 2 3 4 and gives (2+3)/2 = 2.5.
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is ceil(fraction·size), clamped to 1..size and then made zero-based. For 0.25 of 10
  // values, the rank is ceil(2.5) = 3, the third smallest, and fraction 0 still gives the
  // smallest.
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

bool SmokeRun(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) return true;
  }
  return false;
}

std::string JsonPathArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--json=", 7) == 0) return argv[i] + 7;
  }
  return {};
}

void PrintTable(const std::vector<Row>& rows) {
  // The budget heading's width of 10 spans the row's sign, a space and the 6-wide number, so the
  // columns line up.
  std::printf("\n%-44s %14s %14s  %-22s %8s %10s  %s\n", "measure", "ours", "anchor", "anchor is",
              "ratio", "budget", "");
  for (const Row& r : rows) {
    // A met row prints Verdict ("met" or "info"); a missed row prints MISSED in capitals in its
    // place.
    std::printf("%-44s %14.2f %14.2f  %-22s %8.2f %3s %6.2f  %s %s\n", r.name.c_str(), r.ours,
                r.anchor, r.anchorName.c_str(), r.ratio,
                r.better == Better::kHigher ? ">=" : "<=", r.budget, r.unit.c_str(),
                r.Met() ? r.Verdict() : "MISSED");
  }
}

std::string RowsJson(const std::vector<Row>& rows) {
  std::ostringstream json;
  json << "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Each row goes on one line, in the exact '"key": ' spacing that ReadRows searches for.
    json << "  {\"name\": " << JsonString(r.name) << ", \"unit\": " << JsonString(r.unit)
         << ", \"ours\": " << r.ours << ", \"anchor\": " << r.anchor
         << ", \"anchor_name\": " << JsonString(r.anchorName) << ", \"ratio\": " << r.ratio
         << ", \"budget\": " << r.budget << ", \"better\": \""
         << (r.better == Better::kHigher ? "higher" : "lower")
         << "\", \"info\": " << (r.informational ? "true" : "false")
         << ", \"met\": " << (r.Met() ? "true" : "false") << "}"
         << (i + 1 < rows.size() ? ",\n" : "\n");
  }
  json << "]\n";
  return json.str();
}

int Publish(const std::vector<Row>& rows, const std::string& jsonPath) {
  PrintTable(rows);
  // The temporary stream writes and closes the file in one statement, and the miss count is
  // returned whether or not it was written.
  if (!jsonPath.empty()) std::ofstream(jsonPath) << RowsJson(rows);
  return CountMissed(rows);
}

std::vector<Row> ReadRows(const std::string& jsonPath) {
  std::vector<Row> rows;
  std::ifstream in(jsonPath);
  for (std::string line; std::getline(in, line);) {
    // Lines without a name key, the brackets, are skipped.
    if (line.find("\"name\"") == std::string::npos) continue;
    Row r;
    r.name = StringField(line, "name");
    r.unit = StringField(line, "unit");
    r.ours = NumberField(line, "ours");
    // The closing quote in the searched text keeps "anchor" from matching "anchor_name".
    r.anchor = NumberField(line, "anchor");
    r.anchorName = StringField(line, "anchor_name");
    r.ratio = NumberField(line, "ratio");
    r.budget = NumberField(line, "budget");
    // Any value but "lower", an absent one included, reads as kHigher.
    r.better = StringField(line, "better") == "lower" ? Better::kLower : Better::kHigher;
    r.informational = line.find("\"info\": true") != std::string::npos;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace quibo::bench
