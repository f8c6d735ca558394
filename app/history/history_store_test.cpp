// The history store against real SQLite files in a fresh folder per test.
#include "app/history/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testing/history_files.h"

namespace quibo::history {
namespace {

const std::string kUrl = "http://127.0.0.1:7780/ajax.php";

// Builds an Entry with its fields in declaration order, as designated initializers require; `utf8`
// stays empty because only reading fills it. The defaults (exchange 1, time 1000) serve tests that
// check neither.
Entry MakeEntry(Speaker who, Text text, std::int64_t exchange = 1, std::int64_t atMs = 1000) {
  return {.who = who,
          .atMs = atMs,
          .text = std::move(text),
          .serviceUrl = kUrl,
          .exchange = exchange,
          .utf8 = {}};
}

// The failure is recorded without stopping the test, and the null store is still returned, so
// callers that go on to dereference it first assert it is set.
std::unique_ptr<Store> OpenOrFail(const std::string& path, OpenMode mode = OpenMode::kWrite) {
  Opened opened = Store::Open(path, mode);
  EXPECT_TRUE(opened.store) << path << ": " << opened.error;
  return std::move(opened.store);
}

// One column of every row, read through a connection of the test's own.
std::vector<std::string> Column(const std::string& path, const std::string& sql) {
  // Reads through a separate read-only connection, so it sees only what the store has committed. A
  // failed open or prepare yields an empty vector rather than a test failure, and an SQL NULL
  // comes back as the string "NULL".
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    // Finalizing a null statement and closing a null handle are no-ops in SQLite, so both run
    // whether or not the open and prepare succeeded.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

// The whole file as raw bytes; a missing file, such as an absent -wal, gives an empty string
// because nothing is copied from the unopened stream.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream truncates or creates the file, so empty `bytes` leaves a zero-length
  // file.
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  // Keeps the permission bits plus setuid, setgid and sticky; a failed stat gives 0, which never
  // equals an expected 0600 or 0700.
  return info.st_mode & 07777;
}

// What ForEachOfLastSession gives, in order.
std::vector<std::pair<Speaker, Text>> ShownOfLastSession(Store& store) {
  std::vector<std::pair<Speaker, Text>> shown;
  const std::string error = store.ForEachOfLastSession(
      [&shown](Speaker who, const Text& text) { shown.emplace_back(who, text); });
  EXPECT_EQ(error, "");
  return shown;
}

// Every case goes in as one batch, then a fresh Store reads it back from disk, checked through the
// Store API and through the raw columns read independently of the converter.
TEST(HistoryStore, KeepsEachKindOfEntryExactlyAndAsUtf8) {
  struct Case {
    const char* what;
    Speaker who;
    Text text;            // transcript bytes, GBK
    std::string utf8;     // the stored text column, from outside the converter
    const char* speaker;  // the stored speaker column
  };
  const Case cases[] = {
      {"user, ASCII", Speaker::kUser, "hello", "hello", "user"},
      {"user, Chinese", Speaker::kUser, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD", "user"},
      {"user, two lines", Speaker::kUser, "a\r\nb", "a\r\nb", "user"},
      {"robot", Speaker::kRobot, "\xBD\xF1\xCC\xEC", "\xE4\xBB\x8A\xE5\xA4\xA9", "robot"},
      {"robot, empty after a failure", Speaker::kRobot, "", "", "robot"},
      {"a new conversation's line", Speaker::kStartOver, "\xA1\xAA new \xA1\xAA",
       "\xE2\x80\x94 new \xE2\x80\x94", "start-over"},
  };
  TestFolder folder;
  const std::string path = folder.Path("history.sqlite3");
  {
    auto store = OpenOrFail(path);
    std::vector<Entry> entries;
    std::int64_t at = 1'700'000'000'000;
    for (const Case& c : cases) entries.push_back(MakeEntry(c.who, c.text, 1, at++));
    ASSERT_EQ(store->Append(entries).error, "");
  }
  // The first Store was destroyed at the end of the block, so these values come from the file, not
  // from that connection.
  auto store = OpenOrFail(path);
  const std::vector<Entry> back = store->LastSession().entries;
  // Ordered by id, which is insertion order, so the columns line up with `cases`.
  const auto utf8 = Column(path, "SELECT text FROM entries ORDER BY id");
  const auto speakers = Column(path, "SELECT speaker FROM entries ORDER BY id");
  const auto urls = Column(path, "SELECT service_url FROM entries ORDER BY id");
  const auto shown = ShownOfLastSession(*store);
  ASSERT_EQ(back.size(), std::size(cases));
  ASSERT_EQ(utf8.size(), std::size(cases));
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(shown[i], std::make_pair(cases[i].who, cases[i].text));
    EXPECT_EQ(back[i].text, cases[i].text);
    EXPECT_EQ(back[i].who, cases[i].who);
    EXPECT_EQ(back[i].atMs, 1'700'000'000'000 + static_cast<std::int64_t>(i));
    EXPECT_EQ(back[i].serviceUrl, kUrl);
    EXPECT_EQ(utf8[i], cases[i].utf8);
    EXPECT_EQ(speakers[i], cases[i].speaker);
    EXPECT_EQ(urls[i], kUrl);
  }
}

// A file as the first schema left it, with one exchange, made by hand.
void WriteVersionOneFile(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The speaker CHECK admits only 'user' and 'robot', so a 'start-over' entry can be stored here
  // only after the schema is moved to version 2.
  const char* sql = R"sql(
    CREATE TABLE sessions(id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL,
                          pid INTEGER NOT NULL);
    CREATE TABLE entries(id INTEGER PRIMARY KEY,
      session INTEGER NOT NULL REFERENCES sessions(id), exchange INTEGER NOT NULL,
      speaker TEXT NOT NULL CHECK(speaker IN ('user', 'robot')), at_ms INTEGER NOT NULL,
      text TEXT NOT NULL, raw BLOB, service_url TEXT NOT NULL);
    CREATE INDEX entries_by_exchange ON entries(session, exchange);
    CREATE VIRTUAL TABLE entries_fts USING fts5(text, content='entries', content_rowid='id',
                                                tokenize='trigram');
    CREATE TRIGGER entries_fts_insert AFTER INSERT ON entries BEGIN
      INSERT INTO entries_fts(rowid, text) VALUES (new.id, new.text); END;
    CREATE TRIGGER entries_fts_delete AFTER DELETE ON entries BEGIN
      INSERT INTO entries_fts(entries_fts, rowid, text) VALUES ('delete', old.id, old.text); END;
    INSERT INTO sessions VALUES (1, 1000, 42);
    INSERT INTO entries VALUES (1, 1, 1, 'user', 1000, 'tell me about owls', NULL, 'u');
    INSERT INTO entries VALUES (2, 1, 1, 'robot', 1001, 'owls hoot at night', NULL, 'u');
    PRAGMA user_version = 1;)sql";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(HistoryStore, AFileOfTheFirstSchemaIsReadAsItIsAndTakesNewConversationsOnceWritten) {
  TestFolder folder;
  const std::string path = folder.Path("history.sqlite3");
  WriteVersionOneFile(path);
  {
    auto reader = OpenOrFail(path, OpenMode::kReadOnly);
    ASSERT_TRUE(reader);
    // Both hand-made entries belong to exchange 1, so asking for five exchanges returns the two.
    EXPECT_EQ(reader->LastExchanges(5).entries.size(), 2u);
  }
  // The read-only open left the version at 1: reading does not migrate the file.
  EXPECT_EQ(Column(path, "PRAGMA user_version"), std::vector<std::string>{"1"});
  {
    auto writer = OpenOrFail(path);
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer
                  ->Append(std::vector{MakeEntry(Speaker::kStartOver, "new", 1, 2000),
                                       MakeEntry(Speaker::kUser, "owls again", 2, 2001)})
                  .error,
              "");
  }
  // The write that carried a 'start-over' entry left the file at version 2.
  EXPECT_EQ(Column(path, "PRAGMA user_version"), std::vector<std::string>{"2"});
  auto store = OpenOrFail(path);
  // The earlier entries kept their ids, so the full-text index still finds them.
  const std::vector<Entry> found = store->Search("owls", 10).entries;
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "tell me about owls");
  EXPECT_EQ(found[2].text, "owls again");
  const auto shown = ShownOfLastSession(*store);
  ASSERT_EQ(shown.size(), 2u);
  // The last session is the writer's run, whose first entry is the new conversation's line.
  EXPECT_EQ(shown[0], std::make_pair(Speaker::kStartOver, Text("new")));
}

TEST(HistoryStore, BytesThatAreNotGbkComeBackUnchanged) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  const Text odd = "x\x81 y\xFF";  // a lead byte without its trail byte, and 0xFF
  {
    auto store = OpenOrFail(path);
    ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kRobot, odd)}).error, "");
  }
  auto store = OpenOrFail(path);
  const auto back = store->LastSession().entries;
  ASSERT_EQ(back.size(), 1u);
  // Per the header, bytes UTF-8 cannot carry are kept in the raw column; the test checks that they
  // come back unchanged through both readers.
  EXPECT_EQ(back[0].text, odd);
  EXPECT_EQ(ShownOfLastSession(*store), (std::vector{std::make_pair(Speaker::kRobot, odd)}));
}

TEST(HistoryStore, CreatesTheFileOwnerOnlyInOwnerOnlyFolders) {
  TestFolder folder;
  // A permissive umask must not leak into the modes, nor a strict one make
  // the file unusable to its owner.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // The folder names use the mask in decimal: 0, 022 and 0277 give data0, data18 and data191.
    // The nested folder does not exist yet, so Open must create it.
    const std::string dir = folder.Path("data" + std::to_string(mask)) + "/quibo";
    // The umask is process-wide, so it is restored straight after the open that creates the
    // folders and the file.
    const mode_t old = umask(mask);
    auto store = OpenOrFail(dir + "/history.sqlite3");
    umask(old);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "hi")}).error, "");
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir + "/history.sqlite3"), 0600u);
    EXPECT_EQ(ModeOf(dir + "/history.sqlite3-wal"), 0600u);
  }
  // Journal mode and user version are kept in the file itself, so a separate connection reads
  // them.
  EXPECT_EQ(Column(folder.Path("data0") + "/quibo/history.sqlite3", "PRAGMA journal_mode"),
            std::vector<std::string>{"wal"});
  EXPECT_EQ(Column(folder.Path("data0") + "/quibo/history.sqlite3", "PRAGMA user_version"),
            std::vector<std::string>{std::to_string(kSchemaVersion)});
}

// The first run writes exchange 1 of session 1; the second writes exchanges 1 and 2 of its own
// session. Counting back from the newest: (run 2, ex 2), then (run 2, ex 1), then (run 1, ex 1).
TEST(HistoryStore, LastSessionIsTheLatestRunsAndExchangesCountAcrossRuns) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  {
    auto first = OpenOrFail(path);
    ASSERT_EQ(first
                  ->Append(std::vector{MakeEntry(Speaker::kUser, "old", 1),
                                       MakeEntry(Speaker::kRobot, "old answer", 1)})
                  .error,
              "");
  }
  auto second = OpenOrFail(path);
  // Two exchanges in flight at once: their entries interleave.
  ASSERT_EQ(
      second
          ->Append(std::vector{MakeEntry(Speaker::kUser, "a", 1), MakeEntry(Speaker::kUser, "b", 2),
                               MakeEntry(Speaker::kRobot, "A", 1)})
          .error,
      "");
  // A second Append on the same Store goes to the session its first Append created, so LastSession
  // holds all four entries.
  ASSERT_EQ(second->Append(std::vector{MakeEntry(Speaker::kRobot, "B", 2)}).error, "");

  auto texts = [](const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.text);
    return out;
  };
  EXPECT_EQ(texts(second->LastSession().entries), (std::vector<std::string>{"a", "b", "A", "B"}));
  EXPECT_EQ(ShownOfLastSession(*second),
            (std::vector<std::pair<Speaker, Text>>{{Speaker::kUser, "a"},
                                                   {Speaker::kUser, "b"},
                                                   {Speaker::kRobot, "A"},
                                                   {Speaker::kRobot, "B"}}));
  // Entries of the chosen exchanges come back in insertion order, not grouped by exchange. Count 1
  // gives "b" and "B" only; count 3 reaches back into the first run; 20 asks for more than exist
  // and returns all six; 0 returns none.
  const struct {
    int count;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {}},
      {1, {"b", "B"}},
      {2, {"a", "b", "A", "B"}},
      {3, {"old", "old answer", "a", "b", "A", "B"}},
      {20, {"old", "old answer", "a", "b", "A", "B"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(second->LastExchanges(c.count).entries), c.texts) << "last " << c.count;
  }
}

TEST(HistoryStore, SearchFindsWordsInsideSentencesShortAndLong) {
  TestFolder folder;
  auto store = OpenOrFail(folder.Path("h.sqlite3"));
  const Text sentence = "\xBD\xF1\xCC\xEC\xCC\xEC\xC6\xF8\xBA\xDC\xBA\xC3";  // 今天天气很好
  std::vector<Entry> entries = {
      MakeEntry(Speaker::kUser, sentence, 1),
      MakeEntry(Speaker::kRobot, "Hello there, 100% sure", 1),
      MakeEntry(Speaker::kUser, "say \"quoted\" words", 2),
      MakeEntry(Speaker::kRobot, "hi", 2),
  };
  // The Chinese sentence has six characters: a two-character query is shorter than a trigram and
  // must be scanned, while a four-character one goes through the index.
  ASSERT_EQ(store->Append(entries).error, "");
  // Every word must occur in the same entry, so "hello hi" finds nothing. '%' and '_' are matched
  // as characters: '_' appears in no entry and finds nothing. Quotes are matched as text. A query
  // of only spaces has no words and finds nothing.
  const struct {
    std::string words;  // UTF-8, as typed on the command line
    std::vector<Text> found;
  } cases[] = {
      {"\xE5\xA4\xA9\xE6\xB0\x94", {sentence}},                          // 天气: 2 characters
      {"\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xA4\xA9\xE6\xB0\x94", {sentence}},  // 今天天气: 4
      {"\xE6\x98\x8E\xE5\xA4\xA9", {}},                                  // 明天: nowhere
      {"HELLO", {"Hello there, 100% sure"}},
      {"hello sure", {"Hello there, 100% sure"}},
      {"hello hi", {}},
      {"hi", {"hi"}},  // short, and also inside nothing else
      {"0%", {"Hello there, 100% sure"}},
      {"%", {"Hello there, 100% sure"}},
      {"_", {}},
      {"\"quoted\"", {"say \"quoted\" words"}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    std::vector<Text> found;
    for (const Entry& e : store->Search(c.words, 100).entries) found.push_back(e.text);
    EXPECT_EQ(found, c.found) << "search \"" << c.words << "\"";
  }
  // Two entries hold 'e'; with limit 1 only the later-added one is kept.
  EXPECT_EQ(store->Search("e", 1).entries.size(), 1u);
  EXPECT_EQ(store->Search("e", 1).entries[0].text, "say \"quoted\" words");  // the latest match
}

TEST(HistoryStore, AQueryThatCannotBeMadeSaysWhyInsteadOfFindingNothing) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  auto store = OpenOrFail(path);
  ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "weather today")}).error, "");
  // Another program (or a damaged file) took the full-text index away.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Drops the index table and both triggers through another connection while the store's own
  // connection stays open.
  ASSERT_EQ(sqlite3_exec(other,
                         "DROP TRIGGER entries_fts_insert; DROP TRIGGER entries_fts_delete; "
                         "DROP TABLE entries_fts",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  // "weather" has seven characters and needs the dropped index, so the error names it. "we" has
  // two and is scanned, so it still succeeds.
  const Store::Found indexed = store->Search("weather", 10);
  EXPECT_TRUE(indexed.entries.empty());
  EXPECT_NE(indexed.error.find("entries_fts"), std::string::npos) << indexed.error;
  // What needs no index is still read, and says nothing went wrong.
  const Store::Found scanned = store->Search("we", 10);
  EXPECT_EQ(scanned.error, "");
  EXPECT_EQ(scanned.entries.size(), 1u);
  EXPECT_EQ(store->LastSession().error, "");
}

TEST(HistoryStore, ForgetLeavesNoTraceOfTheText) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  auto store = OpenOrFail(path);
  ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "zebra-marker-1234")}).error, "");
  // The marker is first confirmed to be on disk, in the database or its log, so that its absence
  // afterwards means something.
  ASSERT_NE((FileBytes(path) + FileBytes(path + "-wal")).find("zebra-marker-1234"),
            std::string::npos);
  ASSERT_EQ(store->Forget(), "");
  EXPECT_TRUE(store->LastExchanges(20).entries.empty());
  EXPECT_TRUE(store->Search("zebra", 20).entries.empty());
  // Checked again across both files after Forget, with a prefix of the marker.
  EXPECT_EQ((FileBytes(path) + FileBytes(path + "-wal")).find("zebra-marker"), std::string::npos);
  // Still usable afterwards.
  ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "after")}).error, "");
  EXPECT_EQ(store->LastSession().entries.size(), 1u);
}

TEST(HistoryStore, FilesItCannotUseAreRefusedAndKept) {
  // 8192 bytes without SQLite's header, so SQLite reports the file as not a database.
  const std::string notADatabase(8192, 'x');
  struct Case {
    const char* what;
    std::string bytes;   // the file's content before the open
    std::string reason;  // a part of the error
    bool keptAside;
  };
  // Built in a scratch folder that is removed at the end of the block; only its bytes are kept.
  std::string newer;  // a real database of a later schema
  {
    TestFolder scratch;
    const std::string path = scratch.Path("n.sqlite3");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version = 7", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    newer = FileBytes(path);
  }
  const Case cases[] = {
      {"not a database", notADatabase, "not a database", true},
      {"newer schema", newer, "newer quibo (schema 7)", false},
  };
  // Each case starts in a fresh folder and must leave exactly one file there, byte for byte as it
  // was. A corrupt file is kept under a renamed name that the error mentions; a newer one stays
  // under its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    const std::string path = folder.Path("h.sqlite3");
    WriteFileBytes(path, c.bytes);
    const Opened opened = Store::Open(path);
    EXPECT_FALSE(opened.store);
    EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder.Path(""))) {
      names.push_back(item.path().filename());
    }
    ASSERT_EQ(names.size(), 1u);
    if (c.keptAside) {
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(names[0].rfind("h.sqlite3.corrupt-", 0), 0u) << names[0];
      EXPECT_NE(opened.error.find(names[0]), std::string::npos) << opened.error;
    } else {
      EXPECT_EQ(names[0], "h.sqlite3");
    }
    EXPECT_EQ(FileBytes(folder.Path(names[0])), c.bytes);
  }
}

TEST(HistoryStore, AnEmptyFileGetsTheSchema) {
  TestFolder folder;
  const std::string path = folder.Path("h.sqlite3");
  // SQLite treats a zero-length file as an empty database, so it is given the schema rather than
  // renamed aside.
  WriteFileBytes(path, "");
  auto store = OpenOrFail(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "x")}).error, "");
}

TEST(HistoryStore, ReadingNeverCreatesAFile) {
  TestFolder folder;
  const Opened opened = Store::Open(folder.Path("none.sqlite3"), OpenMode::kReadOnly);
  EXPECT_FALSE(opened.store);
  EXPECT_NE(opened.error.find("no history"), std::string::npos) << opened.error;
  // The failed read-only open must not leave even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(folder.Path("none.sqlite3")));
}

TEST(HistoryStore, AFullDiskFailsTheWriteAndKeepsWhatWasCommitted) {
  TestFolder folder;
  // A real full file system where this process may mount one; otherwise
  // SQLite's own page limit, which it reports exactly as a full disk.
  SmallFileSystem small(folder.Path("small"), 256 * 1024);
  // Fallback limit: 40 pages of 4096 bytes is 163,840 bytes.
  const std::string path = small.mounted() ? small.path() + "/h.sqlite3" : folder.Path("h.sqlite3");
  auto store = OpenOrFail(path);
  ASSERT_TRUE(store);
  if (!small.mounted()) store->LimitPagesForTesting(40);
  ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "kept")}).error, "");
  const Text big(4000, 'z');
  std::string error;
  // Up to 200 entries of 4000 bytes, 800,000 bytes in all, is more than either 256 KiB or 40
  // pages, so some Append must fail. The loop stops at the first error.
  for (int i = 0; i < 200 && error.empty(); ++i) {
    error = store->Append(std::vector{MakeEntry(Speaker::kRobot, big, i + 2)}).error;
  }
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  // The writing connection is closed before the file is reread, so only what was committed is
  // seen.
  store.reset();
  auto reread = OpenOrFail(path, OpenMode::kReadOnly);
  ASSERT_TRUE(reread);
  const auto back = reread->LastExchanges(1000).entries;
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.front().text, "kept");
}

TEST(HistoryStore, AReadOnlyPlaceIsRefusedAndItsFileKept) {
  TestFolder folder;
  SmallFileSystem place(folder.Path("ro"), 1024 * 1024);
  const std::string dir = place.mounted() ? place.path() : folder.Path("ro");
  const std::string path = dir + "/h.sqlite3";
  {
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Append(std::vector{MakeEntry(Speaker::kUser, "kept")}).error, "");
  }
  // After this the place cannot be written; opening for writing must fail without renaming or
  // altering the file.
  ASSERT_TRUE(MakeReadOnly(place, dir, path));
  const std::string before = FileBytes(path);
  const Opened opened = Store::Open(path);
  EXPECT_FALSE(opened.store);
  EXPECT_FALSE(opened.error.empty());
  EXPECT_EQ(FileBytes(path), before);
  // A read-only open of the same file still works and finds the one entry.
  auto reader = OpenOrFail(path, OpenMode::kReadOnly);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->LastSession().entries.size(), 1u);
}

// Each child process opens the same new file at the same moment, as windows
// started together do, and appends one entry; its exit code says whether the
// store could be opened (0), appended to (2) or neither (1).
TEST(HistoryStore, WritersStartedTogetherAllOpenOneNewFile) {
  constexpr int kRounds = 12;
  constexpr int kWriters = 6;
  for (int round = 0; round < kRounds; ++round) {
    TestFolder folder;
    // The folders do not exist yet, so every round has the writers race to create the folders, the
    // file and the schema.
    const std::string path = folder.Path("data") + "/quibo/history.sqlite3";
    int go[2];
    // The pipe is a start gate: each child's read returns only when every write end is closed, so
    // all of them open at about the same moment.
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < kWriters; ++n) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child closes its inherited write end first; otherwise its own copy would keep the
        // read from ever returning.
        close(go[1]);
        char byte = 0;
        (void)read(go[0], &byte, 1);  // returns when the parent closes its end
        Opened opened = Store::Open(path);
        if (!opened.store) {
          std::fprintf(stderr, "writer %d: %s\n", n, opened.error.c_str());
          // _exit ends the child without running the test framework's or static destructors
          // inherited from the parent; stderr is unbuffered, so the message is already out.
          _exit(1);
        }
        const auto appended = opened.store->Append(std::vector{MakeEntry(Speaker::kUser, "w")});
        if (!appended.error.empty())
          std::fprintf(stderr, "writer %d: %s\n", n, appended.error.c_str());
        _exit(appended.error.empty() ? 0 : 2);
      }
      children.push_back(child);
    }
    // Closing both ends only after every child is forked releases all of them together.
    close(go[0]);
    close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ": a writer ended with status " << status;
    }
    // One entry per writer proves that no Append was lost or doubled in the race.
    EXPECT_EQ(Column(path, "SELECT count(*) FROM entries"),
              std::vector<std::string>{std::to_string(kWriters)})
        << "round " << round;
  }
}

}  // namespace
}  // namespace quibo::history
