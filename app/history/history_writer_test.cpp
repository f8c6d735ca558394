// The writer thread against real SQLite files: what it commits, when, and
// what happens when other writers or faults get in its way.
#include "app/history/history_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/testing/history_files.h"

namespace quibo::history {
namespace {

using namespace std::chrono_literals;

Entry Numbered(const std::string& prefix, int n) {
  return {.who = n % 2 == 0 ? Speaker::kUser : Speaker::kRobot,
          .atMs = NowMs(),
          .text = prefix + std::to_string(n),
          .serviceUrl = "http://127.0.0.1:1/ajax.php",
          .exchange = n / 2,
          .utf8 = {}};
}

std::unique_ptr<Store> MustOpen(const std::string& path) {
  Opened opened = Store::Open(path);
  EXPECT_TRUE(opened.store) << opened.error;
  return std::move(opened.store);
}

std::multiset<std::string> StoredTexts(const std::string& path) {
  std::multiset<std::string> texts;
  Opened opened = Store::Open(path, OpenMode::kReadOnly);
  if (!opened.store) return texts;
  for (const Entry& e : opened.store->LastExchanges(1'000'000).entries) texts.insert(e.text);
  return texts;
}

std::multiset<std::string> Expected(const std::vector<std::string>& prefixes, int each) {
  std::multiset<std::string> texts;
  for (const auto& prefix : prefixes) {
    for (int i = 0; i < each; ++i) texts.insert(prefix + std::to_string(i));
  }
  return texts;
}

TEST(HistoryWriter, CommitsEverythingAddedFromManyThreadsByItsEnd) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  {
    Writer writer(MustOpen(path), nullptr);
    std::vector<std::thread> adders;
    for (const char* prefix : {"a", "b", "c"}) {
      adders.emplace_back([&writer, prefix] {
        for (int i = 0; i < 200; ++i) writer.Add(Numbered(prefix, i));
      });
    }
    for (auto& t : adders) t.join();
  }
  EXPECT_EQ(StoredTexts(path), Expected({"a", "b", "c"}, 200));
}

TEST(HistoryWriter, AnEntryIsCommittedWithoutWaitingForTheEnd) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  Writer writer(MustOpen(path), nullptr);
  writer.Add(Numbered("x", 0));
  // Seen by another connection while the writer still runs: committed.
  std::multiset<std::string> seen;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;  // only against a hang
  while (seen.empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(5ms);
    seen = StoredTexts(path);
  }
  EXPECT_EQ(seen, std::multiset<std::string>{"x0"});
  writer.Add(Numbered("x", 1));
  EXPECT_TRUE(writer.Flush(20s));
  EXPECT_EQ(StoredTexts(path), Expected({"x"}, 2));
}

TEST(HistoryWriter, WaitsOutAnotherWriterHoldingTheFile) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  Writer writer(MustOpen(path), nullptr);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.Add(Numbered("w", 0));
  EXPECT_FALSE(writer.Flush(200ms));  // held back by the other's lock
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(writer.Flush(20s));
  EXPECT_EQ(StoredTexts(path), Expected({"w"}, 1));
}

// Each child process stands for one quibo: its own Store and Writer.
void WriteInChild(const std::string& path, const std::string& prefix, int count) {
  Opened opened = Store::Open(path);
  if (!opened.store) _exit(3);
  std::atomic<bool> failed = false;
  {
    Writer writer(std::move(opened.store), [&](const std::string&) { failed = true; });
    for (int i = 0; i < count; ++i) {
      writer.Add(Numbered(prefix, i));
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the other in between
    }
  }
  _exit(failed ? 4 : 0);
}

TEST(HistoryWriter, TwoProcessesWritingAtOnceLoseNothing) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  std::vector<pid_t> children;
  for (const char* prefix : {"p", "q"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriteInChild(path, prefix, 400);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(StoredTexts(path), Expected({"p", "q"}, 400));
}

TEST(HistoryWriter, AFailedWriteIsReportedOnceAndNothingHangs) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  auto store = MustOpen(path);
  ASSERT_EQ(store->Append(std::vector{Numbered("k", 0)}).error, "");
  store->LimitPagesForTesting(1);  // every further write finds the disk full
  std::vector<std::string> failures;
  {
    Writer writer(std::move(store), [&](const std::string& why) { failures.push_back(why); });
    const std::string big(8000, 'z');
    writer.Add(Numbered("lost" + big, 0));
    EXPECT_TRUE(writer.Flush(20s));
    writer.Add(Numbered("lost" + big, 1));
    EXPECT_TRUE(writer.Flush(20s));
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("full"), std::string::npos) << failures[0];
  EXPECT_EQ(StoredTexts(path), Expected({"k"}, 1));
}

}  // namespace
}  // namespace quibo::history
