// bench_table: the rows of every benchmark program as one table.
//   bench_table --date=D --machine=M --json=OUT.json --markdown=OUT.md IN.json...
// Prints the table, writes it as JSON (date, machine, rows) and as a
// Markdown table for the README; exits 1 when a row missed its budget.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/report.h"

namespace {

// Returns what follows "name=" in the first argument that has it, e.g. "--json=out.json" gives
// "out.json". "--jsonx=a" does not match, because the character right after the name must be '='.
// An absent option, or one written bare as "--json", gives an empty string.
std::string Option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::string(arg.substr(name.size() + 1));
  }
  return {};
}

std::string Number(double value) {
  char text[32];
  // Values of 100 and above print with no decimals and smaller ones with two, e.g. 1234.6 prints
  // "1235" and 3.14159 prints "3.14".
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
  return text;
}

std::string Markdown(const std::vector<quibo::bench::Row>& rows) {
  std::string md =
      "| measure | ours | anchor | anchor is | ratio | budget | |\n"
      "|---|---:|---:|---|---:|---:|---|\n";
  for (const auto& r : rows) {
    // One line per row: both values carry the row's unit, and the budget gets ≥ or ≤ depending on
    // which direction is better. A row that missed shows in bold in place of its verdict.
    md += "| " + r.name + " | " + Number(r.ours) + " " + r.unit + " | " + Number(r.anchor) + " " +
          r.unit + " | " + r.anchorName + " | " + Number(r.ratio) + " | " +
          (r.better == quibo::bench::Better::kHigher ? "≥ " : "≤ ") + Number(r.budget) + " | " +
          (r.Met() ? r.Verdict() : "**missed**") + " |\n";
  }
  return md;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quibo::bench;
  std::vector<Row> rows;
  for (int i = 1; i < argc; ++i) {
    // Arguments starting with '-' are options, read later through Option; every other argument is
    // a file of rows. A file with no rows is reported on stderr but does not stop the run.
    if (argv[i][0] == '-') continue;
    std::vector<Row> more = ReadRows(argv[i]);
    if (more.empty()) std::fprintf(stderr, "bench_table: no rows in %s\n", argv[i]);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  const std::string date = Option(argc, argv, "--date"), machine = Option(argc, argv, "--machine");
  std::printf("\nquibo benchmarks, %s, %s\n", date.c_str(), machine.c_str());
  PrintTable(rows);
  const int missed = CountMissed(rows);
  std::printf("\n%zu rows, %d missed\n", rows.size(), missed);

  if (const std::string json = Option(argc, argv, "--json"); !json.empty()) {
    // The temporary stream is written and closed within this statement; if the file cannot be
    // opened, nothing is written and no message is printed.
    std::ofstream(json) << "{\"date\": " << JsonString(date)
                        << ", \"machine\": " << JsonString(machine)
                        << ", \"rows\": " << RowsJson(rows) << "}\n";
  }
  if (const std::string md = Option(argc, argv, "--markdown"); !md.empty()) {
    std::ofstream(md) << Markdown(rows);
  }
  // Exit status 1 when any row missed its budget, so a calling script can fail on it.
  return missed == 0 ? 0 : 1;
}
