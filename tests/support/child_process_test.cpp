/*
 * Exercises ChildProcess for both places its output can go, the pipe and a file, by running small
 * /bin/sh scripts. The tests cover how a child ends, taking wanted lines in turn, patience with a
 * silent child, stopping with a signal and then a kill, the owner's end, a program that cannot
 * start, and environment changes with stderr kept apart. Most tests loop over kPlaces, so each
 * expectation is checked for both places, and each failure message names the place.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quibo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond any wait below on a loaded machine, far below the children's sleeps.
constexpr auto kHung = 30s;

// Where a child's output goes: the pipe, or a file of the test's own.
struct OutputPlace {
  const char* name;
  bool toFile;
};
// Both places, in the order every looping test visits them; the name only labels failure messages.
constexpr OutputPlace kPlaces[] = {{"pipe", false}, {"file", true}};

// The file name joins the case name and this process's id, so cases and concurrent test processes
// each get their own file. It is removed first because the child's output is appended, and an
// earlier run's leftovers would show up as lines. The pipe place leaves outputFile empty, which is
// what selects the pipe.
ChildOptions OptionsFor(const OutputPlace& place, const std::string& caseName,
                        int stopSignal = SIGKILL) {
  ChildOptions options;
  options.stopSignal = stopSignal;
  if (place.toFile) {
    options.outputFile = std::filesystem::path(testing::TempDir()) /
                         ("child_process_test_" + caseName + "_" + std::to_string(getpid()));
    std::filesystem::remove(options.outputFile);
  }
  return options;
}

// Runs `script` through the shell with -c, so one string can hold redirections, traps and several
// commands.
std::vector<std::string> Shell(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

bool Is(const std::string& line, const std::string& wanted) {
  return line == wanted;
}

// A shell script and how the child running it ends: its exit code, or
// nothing and the signal that ended it.
struct Ending {
  const char* script;
  std::optional<int> exit;
  // What EndingSignal should report: 0 for an exit, otherwise the signal, in which case `exit` is
  // empty.
  int signal;
};

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  // 'kill -TERM $$' makes the shell signal itself, so it has no exit code and SIGTERM is its
  // ending signal; the 255 case shows that output on stderr leaves the code alone.
  const Ending cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"echo on stderr >&2; exit 255", 255, 0},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const OutputPlace& place : kPlaces) {
    for (const auto& c : cases) {
      ChildProcess child(Shell(c.script), OptionsFor(place, "ended"));
      ASSERT_TRUE(child.Started()) << c.script;
      EXPECT_EQ(child.WaitForExit(kHung), c.exit) << place.name << ": " << c.script;
      EXPECT_EQ(child.EndingSignal(), c.signal) << place.name << ": " << c.script;
      EXPECT_FALSE(child.Running()) << place.name << ": " << c.script;
      // With zero patience the answer must come from what was kept when the child ended, not from
      // a new wait.
      EXPECT_EQ(child.WaitForExit(0s), c.exit) << "asked again; " << place.name << ": " << c.script;
    }
  }
}

TEST(ChildProcessTest, WaitForLineFindsTheWantedLineOfStdoutOrStderr) {
  // The third case has no final newline, yet its text still counts as a line once the output ends;
  // the last case prints nothing, so not even an empty line is found.
  const struct {
    const char* script;
    const char* wanted;
    std::optional<std::string> found;
  } cases[] = {
      {"echo a; echo b >&2; echo c", "b", "b"},
      {"echo first; echo listening on 1; echo x", "listening on 1", "listening on 1"},
      {"printf 'no end of line'", "no end of line", "no end of line"},
      {"echo a; echo b", "c", std::nullopt},
      {"exit 0", "", std::nullopt},
  };
  for (const OutputPlace& place : kPlaces) {
    for (const auto& c : cases) {
      ChildProcess child(Shell(c.script), OptionsFor(place, "lines"));
      const auto start = Clock::now();
      const auto line =
          child.WaitForLine([&](const std::string& l) { return Is(l, c.wanted); }, kHung);
      EXPECT_EQ(line, c.found) << place.name << ": " << c.script << "\n" << child.Transcript();
      // A miss must come from the end of the output, not from waiting out kHung.
      EXPECT_LT(Clock::now() - start, kHung)
          << "waited out the patience; " << place.name << ": " << c.script;
    }
  }
}

TEST(ChildProcessTest, LinesAreTakenInTurnAndTheTranscriptKeepsThemAll) {
  for (const OutputPlace& place : kPlaces) {
    // The second 'one' comes after a 'two' that the first wait passed over; taking it shows
    // passed-over lines are skipped, and the third wait then finds none.
    ChildProcess child(Shell("echo one; echo two; echo one"), OptionsFor(place, "turn"));
    const auto one = [](const std::string& l) { return Is(l, "one"); };
    EXPECT_EQ(child.WaitForLine(one, kHung), "one") << place.name;
    EXPECT_EQ(child.WaitForLine(one, kHung), "one") << place.name;
    EXPECT_EQ(child.WaitForLine(one, kHung), std::nullopt) << place.name;
    EXPECT_EQ(child.WaitForExit(kHung), 0) << place.name;
    // The transcript keeps every line, the passed-over 'two' included.
    EXPECT_EQ(child.Transcript(), "one\ntwo\none\n") << place.name;
  }
}

// A child that is alive and silent: the wait ends at its patience, not when
// the child does.
TEST(ChildProcessTest, WaitingOnASilentChildEndsAtThePatience) {
  for (const OutputPlace& place : kPlaces) {
    // The sleep outlives every wait here; the destructor stops the child with SIGKILL, as
    // OptionsFor's default says.
    ChildProcess child(Shell("sleep 120"), OptionsFor(place, "silent"));
    auto start = Clock::now();
    EXPECT_EQ(child.WaitForLine([](const std::string&) { return true; }, 1s), std::nullopt)
        << place.name;
    EXPECT_GE(Clock::now() - start, 1s) << "WaitForLine; " << place.name;
    EXPECT_LT(Clock::now() - start, kHung) << "WaitForLine; " << place.name;
    start = Clock::now();
    EXPECT_EQ(child.WaitForExit(1s), std::nullopt) << place.name;
    EXPECT_GE(Clock::now() - start, 1s) << "WaitForExit; " << place.name;
    EXPECT_LT(Clock::now() - start, kHung) << "WaitForExit; " << place.name;
    // Neither timed-out wait ended the child.
    EXPECT_TRUE(child.Running()) << place.name;
  }
}

TEST(ChildProcessTest, StopSendsTheStopSignalAndKillsAChildThatIgnoresIt) {
  const Ending cases[] = {
      {"trap 'exit 7' TERM; echo ready; while :; do sleep 0.1; done", 7, 0},
      {"trap '' TERM; echo ready; while :; do sleep 0.1; done", std::nullopt, SIGKILL},
  };
  for (const OutputPlace& place : kPlaces) {
    for (const auto& c : cases) {
      ChildProcess child(Shell(c.script), OptionsFor(place, "stop", SIGTERM));
      // Waiting for 'ready' first means the trap is in place before Stop sends SIGTERM. The
      // ignoring case uses up the 2s patience and is then killed, so its ending signal is SIGKILL.
      ASSERT_TRUE(child.WaitForLine([](const std::string& l) { return Is(l, "ready"); }, kHung))
          << place.name << ": " << c.script;
      EXPECT_EQ(child.Stop(2s), c.exit) << place.name << ": " << c.script;
      EXPECT_EQ(child.EndingSignal(), c.signal) << place.name << ": " << c.script;
      EXPECT_FALSE(child.Running()) << place.name << ": " << c.script;
    }
  }
}

// A server's last words (an access log flushed on SIGTERM, say) reach its
// output file when its owner goes.
TEST(ChildProcessTest, TheOwnersEndStopsTheChildWithTheStopSignal) {
  // Only the file place is used: once the owner is gone nothing reads a pipe, while the file keeps
  // what the trap printed.
  const ChildOptions options = OptionsFor({"file", true}, "owner", SIGTERM);
  {
    ChildProcess child(Shell("trap 'echo stopped; exit 0' TERM; echo ready; "
                             "while :; do sleep 0.1; done"),
                       options);
    ASSERT_TRUE(child.WaitForLine([](const std::string& l) { return Is(l, "ready"); }, kHung));
  }
  // Read after the scope closed, so the destructor's SIGTERM, the trap's echo and the child's exit
  // have all happened.
  std::ifstream in(options.outputFile);
  const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(output, "ready\nstopped\n");
}

TEST(ChildProcessTest, AProgramThatCannotStartIsNotStarted) {
  // No options and a path that does not exist: every query must answer with nothing.
  ChildProcess child({"/nonexistent/program"});
  EXPECT_FALSE(child.Started());
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.WaitForExit(1s), std::nullopt);
  EXPECT_EQ(child.WaitForLine([](const std::string&) { return true; }, 1s), std::nullopt);
}

TEST(ChildProcessTest, TakesTheEnvironmentsChangesAndMaySendStderrApart) {
  // Set in the test process itself, whose environment the child inherits before the options'
  // changes apply.
  setenv("QUIBO_CHILD_TEST_KEPT", "kept", 1);
  setenv("QUIBO_CHILD_TEST_GONE", "here", 1);
  setenv("QUIBO_CHILD_TEST_GONE_TOO", "here", 1);  // shares the name's start, stays
  ChildOptions options = OptionsFor({"file", true}, "environment");
  options.errorFile = options.outputFile.string() + ".err";
  std::filesystem::remove(options.errorFile);
  // Removing GONE must leave GONE_TOO, which only shares the start of its name; KEPT is inherited
  // and then changed, so the child sees 'changed'.
  options.environment = {{"QUIBO_CHILD_TEST_GONE", std::nullopt},
                         {"QUIBO_CHILD_TEST_NEW", "new value"},
                         {"QUIBO_CHILD_TEST_KEPT", "changed"}};
  {
    // ${VAR-unset} expands to 'unset' only when the variable is not set at all, which tells
    // removal apart from an empty value.
    ChildProcess child(
        Shell("echo \"[$QUIBO_CHILD_TEST_KEPT][${QUIBO_CHILD_TEST_GONE-unset}]"
              "[$QUIBO_CHILD_TEST_GONE_TOO][$QUIBO_CHILD_TEST_NEW]\"; echo oops >&2"),
        options);
    ASSERT_EQ(child.WaitForExit(kHung), 0);
  }
  auto contentOf = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Only stdout reaches the output file, since errorFile takes stderr.
  EXPECT_EQ(contentOf(options.outputFile), "[changed][unset][here][new value]\n");
  EXPECT_EQ(contentOf(options.errorFile), "oops\n");
  EXPECT_STREQ(getenv("QUIBO_CHILD_TEST_GONE"), "here")
      << "the test's own environment is untouched";
  std::filesystem::remove(options.outputFile);
  std::filesystem::remove(options.errorFile);
}

}  // namespace
}  // namespace quibo::test
