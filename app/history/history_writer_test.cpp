// The writer thread against real SQLite files: what it commits, when, and
// what happens when other writers or faults get in its way.
#include "app/history/history_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "app/testing/history_files.h"
#include "base/mutex.h"
#include "tests/support/wait_until.h"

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

// The texts stored, oldest first.
std::vector<std::string> StoredInOrder(const std::string& path) {
  std::vector<std::string> texts;
  Opened opened = Store::Open(path, OpenMode::kReadOnly);
  if (!opened.store) return texts;
  for (const Entry& e : opened.store->LastExchanges(1'000'000).entries) texts.push_back(e.text);
  return texts;
}

std::multiset<std::string> StoredTexts(const std::string& path) {
  const std::vector<std::string> texts = StoredInOrder(path);
  return {texts.begin(), texts.end()};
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
    Writer writer(std::move(opened.store), [&](const WriterReport&) { failed = true; });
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

std::string IntegrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
          return 0;
        },
        &verdict, nullptr);
  }
  sqlite3_close(db);
  return verdict;
}

// The writer's reports as they come, from whichever thread makes them.
class Reports {
 public:
  std::function<void(const WriterReport&)> Sink() {
    return [this](const WriterReport& report) {
      MutexLock lock(mutex_);
      seen_.push_back(report);
    };
  }
  std::vector<WriterReport::Kind> Kinds() {
    MutexLock lock(mutex_);
    std::vector<WriterReport::Kind> kinds;
    for (const auto& r : seen_) kinds.push_back(r.kind);
    return kinds;
  }
  WriterReport Last() {
    MutexLock lock(mutex_);
    return seen_.empty() ? WriterReport{} : seen_.back();
  }
  [[nodiscard]] bool WaitFor(std::size_t count) {
    return test::WaitUntil([&] { return Kinds().size() >= count; }, 20s);
  }

 private:
  Mutex mutex_;
  std::vector<WriterReport> seen_ QUIBO_GUARDED_BY(mutex_);
};

using Kind = WriterReport::Kind;

// A history file whose disk a test fills and empties again: a small tmpfs
// and a file that takes all its room, where this process may mount one;
// otherwise SQLite's page limit, which it reports exactly as a full disk.
class Disk {
 public:
  explicit Disk(TestFolder& folder)
      : small_(folder.Path("small"), 1 << 20),
        path_(small_.mounted() ? small_.path() + "/h.sqlite3" : folder.Path("h.sqlite3")),
        filler_(small_.path() + "/filler") {}
  const std::string& Path() const { return path_; }

  // `store` is the history's connection, written by the writer thread too:
  // SQLite serialises the calls on one connection.
  void Fill(Store& store) {
    if (!small_.mounted()) {
      store.LimitPagesForTesting(1);  // no page beyond those the file has
      return;
    }
    const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  void Empty(Store& store) {
    if (!small_.mounted()) {
      store.LimitPagesForTesting(1 << 30);
      return;
    }
    ASSERT_EQ(unlink(filler_.c_str()), 0);
  }

 private:
  SmallFileSystem small_;
  std::string path_;
  std::string filler_;
};

// Quick retries for tests; `entries` waiting at most.
RetryPolicy QuickRetries(std::size_t entries = 1000) {
  return {.first = 10ms, .longest = 40ms, .limits = {.entries = entries, .bytes = 4 << 20}};
}

const std::string kBig(8000, 'z');  // more than a page: every entry needs room

// A writer whose disk a test fills, with "before0" committed first.
class FullDiskTest : public ::testing::Test {
 protected:
  void Start(RetryPolicy policy) {
    auto store = MustOpen(disk_.Path());
    ASSERT_EQ(store->Append(std::vector{Numbered("before", 0)}).error, "");
    connection_ = store.get();
    writer_ = std::make_unique<Writer>(std::move(store), reports_.Sink(), policy);
  }
  // Fills the disk and adds an entry, which finds no room: the pause is said.
  void FillAndAdd(int n) {
    const std::size_t said = reports_.Kinds().size();
    disk_.Fill(*connection_);
    writer_->Add(Numbered(kBig, n));
    ASSERT_TRUE(reports_.WaitFor(said + 1));
    EXPECT_EQ(reports_.Last().kind, Kind::kPaused);
    EXPECT_NE(reports_.Last().reason.find("full"), std::string::npos) << reports_.Last().reason;
  }
  static std::vector<std::string> BeforeAnd(const std::vector<int>& numbers) {
    std::vector<std::string> texts{"before0"};
    for (int n : numbers) texts.push_back(kBig + std::to_string(n));
    return texts;
  }

  TestFolder folder_;
  Disk disk_{folder_};
  Reports reports_;
  Store* connection_ = nullptr;  // owned by the writer
  std::unique_ptr<Writer> writer_;
};

TEST_F(FullDiskTest, EntriesWaitForRoomAndAreWrittenInOrderOnceThereIsSome) {
  Start(QuickRetries());
  FillAndAdd(1);
  for (int n = 2; n <= 6; ++n) writer_->Add(Numbered(kBig, n));
  EXPECT_FALSE(writer_->Flush(200ms));                      // still waiting, not dropped
  EXPECT_EQ(reports_.Kinds(), std::vector{Kind::kPaused});  // said once
  disk_.Empty(*connection_);
  EXPECT_TRUE(writer_->Flush(20s));
  // The report follows the entries' settling; it may come a moment after.
  ASSERT_TRUE(reports_.WaitFor(2));
  ASSERT_EQ(reports_.Kinds(), (std::vector{Kind::kPaused, Kind::kResumed}));
  EXPECT_EQ(reports_.Last().entries, 6u);
  EXPECT_EQ(reports_.Last().dropped, 0u);
  EXPECT_EQ(StoredInOrder(disk_.Path()), BeforeAnd({1, 2, 3, 4, 5, 6}));
  // A second full disk is said again.
  FillAndAdd(7);
  disk_.Empty(*connection_);
  EXPECT_TRUE(writer_->Flush(20s));
  ASSERT_TRUE(reports_.WaitFor(4));
  EXPECT_EQ(reports_.Last().kind, Kind::kResumed);
  EXPECT_TRUE(writer_->Close(20s));
  EXPECT_EQ(IntegrityOf(disk_.Path()), "ok");
  EXPECT_EQ(StoredInOrder(disk_.Path()), BeforeAnd({1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(FullDiskTest, TheOldestWaitingEntriesBeyondTheBoundAreDropped) {
  // No try between the additions: an entry being tried is not in the queue
  // and so not counted, which would make what is dropped depend on timing.
  RetryPolicy policy = QuickRetries(3);
  policy.first = policy.longest = 1s;
  Start(policy);
  FillAndAdd(0);
  for (int n = 1; n < 10; ++n) writer_->Add(Numbered(kBig, n));
  ASSERT_TRUE(reports_.WaitFor(2));
  EXPECT_EQ(reports_.Kinds(), (std::vector{Kind::kPaused, Kind::kDropped}));
  disk_.Empty(*connection_);
  EXPECT_TRUE(writer_->Flush(20s));
  ASSERT_TRUE(reports_.WaitFor(3));
  ASSERT_EQ(reports_.Kinds(), (std::vector{Kind::kPaused, Kind::kDropped, Kind::kResumed}));
  EXPECT_EQ(reports_.Last().entries, 3u);
  EXPECT_EQ(reports_.Last().dropped, 7u);
  EXPECT_EQ(StoredInOrder(disk_.Path()), BeforeAnd({7, 8, 9}));
}

TEST_F(FullDiskTest, AnEndWithoutRoomLosesTheWaitingEntriesAtOnceAndKeepsTheFileSound) {
  Start({.first = 1h, .longest = 1h, .limits = {}});  // the end does not wait for a retry
  FillAndAdd(1);
  writer_->Add(Numbered(kBig, 2));
  EXPECT_TRUE(writer_->Close(20s));
  ASSERT_EQ(reports_.Kinds(), (std::vector{Kind::kPaused, Kind::kLost}));
  EXPECT_EQ(reports_.Last().entries, 2u);
  EXPECT_EQ(IntegrityOf(disk_.Path()), "ok");
  EXPECT_EQ(StoredInOrder(disk_.Path()), BeforeAnd({}));
}

TEST(HistoryWriter, AFailureThatNoRoomExplainsStopsTheHistoryForGood) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  Reports reports;
  Writer writer(MustOpen(path), reports.Sink(), QuickRetries());
  writer.Add(Numbered("k", 0));
  ASSERT_TRUE(writer.Flush(20s));
  // Another program refuses every new entry for a while.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  const auto run = [other](const char* sql) {
    return sqlite3_exec(other, sql, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(run("CREATE TRIGGER refuse BEFORE INSERT ON entries "
                "BEGIN SELECT RAISE(ABORT, 'refused here'); END"),
            SQLITE_OK);
  writer.Add(Numbered("lost", 0));
  EXPECT_TRUE(writer.Flush(20s));  // dropped, not waiting
  ASSERT_EQ(run("DROP TRIGGER refuse"), SQLITE_OK);
  sqlite3_close(other);
  writer.Add(Numbered("lost", 1));
  EXPECT_TRUE(writer.Flush(20s));
  ASSERT_EQ(reports.Kinds(), std::vector{Kind::kOff});
  EXPECT_NE(reports.Last().reason.find("refused here"), std::string::npos) << reports.Last().reason;
  EXPECT_EQ(StoredTexts(path), Expected({"k"}, 1));
}

TEST(HistoryWriter, WaitingEntriesKeepTheNewestWithinBothLimits) {
  const auto entry = [](std::size_t bytes) {
    return Entry{.who = Speaker::kUser,
                 .atMs = 0,
                 .text = std::string(bytes, 'x'),
                 .serviceUrl = "u",
                 .exchange = 0,
                 .utf8 = {}};
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // text bytes, oldest first
    WaitingLimits limits;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"within both", {10, 10, 10}, {.entries = 3, .bytes = 100}, 0},
      {"one entry too many", {10, 10, 10, 10}, {.entries = 3, .bytes = 100}, 1},
      {"bytes: the oldest go first", {60, 30, 30}, {.entries = 10, .bytes = 70}, 1},
      {"bytes exactly at the limit", {34, 34}, {.entries = 10, .bytes = 70}, 0},
      {"one entry longer than the limit is kept", {500}, {.entries = 10, .bytes = 70}, 0},
      {"a long newest entry keeps only itself", {10, 10, 500}, {.entries = 10, .bytes = 70}, 2},
  };
  for (const Case& c : cases) {
    std::vector<Entry> waiting;
    std::size_t bytes = 0;
    for (std::size_t size : c.sizes) {
      waiting.push_back(entry(size));
      bytes += size + 1;  // the URL's byte
    }
    const std::vector<Entry> before = waiting;
    EXPECT_EQ(DropOldestBeyond(waiting, bytes, c.limits), c.dropped) << c.name;
    ASSERT_EQ(waiting.size(), before.size() - c.dropped) << c.name;
    std::size_t left = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      EXPECT_EQ(waiting[i].text, before[i + c.dropped].text) << c.name;
      left += waiting[i].text.size() + 1;
    }
    EXPECT_EQ(bytes, left) << c.name;
  }
}

TEST(HistoryWriter, RetriesBackOffByDoublingUpToTheLongestWait) {
  const RetryPolicy policy{.first = 500ms, .longest = 8s, .limits = {}};
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds wait{0};
  for (int i = 0; i < 7; ++i) waits.push_back(wait = NextRetryWait(wait, policy));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 8s, 8s}));
}

}  // namespace
}  // namespace quibo::history
