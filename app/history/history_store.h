// The chat history: one SQLite file of transcript entries, grouped by the
// session (one run of quibo) that wrote them. A Store is one connection, used
// by one thread at a time; several Stores, in one process or several, may
// write the same file at once.
//
// Schema, version 2 (PRAGMA user_version; version 1 lacked 'start-over'):
//   sessions(id INTEGER PRIMARY KEY, started_ms INTEGER, pid INTEGER)
//   entries(id INTEGER PRIMARY KEY, session INTEGER, exchange INTEGER,
//           speaker TEXT 'user'|'robot'|'start-over' (a new conversation's
//           line), at_ms INTEGER, text TEXT (UTF-8),
//           raw BLOB (the transcript bytes when UTF-8 cannot carry them, else NULL),
//           service_url TEXT)
//   entries_fts: FTS5 over entries.text, trigram tokenizer, kept by triggers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/history/history_file.h"
#include "app/history/sqlite_owners.h"
#include "app/speaker.h"
#include "text/types.h"

namespace quibo::history {

// One transcript entry.
struct Entry {
  Speaker who = Speaker::kUser;
  std::int64_t atMs = 0;      // wall-clock time, milliseconds since the Unix epoch
  Text text;                  // the entry's text exactly as the transcript held it (GBK)
  std::string serviceUrl;     // the chat service the exchange went to
  std::int64_t exchange = 0;  // the exchange it belongs to, counted within its run
  std::string utf8;           // filled on reading: `text` as UTF-8
};

class Store;

// A Store, or why none could be had.
struct Opened {
  std::unique_ptr<Store> store;
  std::string error;  // empty when store is set
};

class Store {
 public:
  // Opens the history file at `path`. For writing, a file that is not a
  // database, or one SQLite finds corrupt, is renamed aside to `path` +
  // ".corrupt-<time>" (never overwritten) and the error says so. A newer
  // schema is not touched.
  [[nodiscard]] static Opened Open(const std::string& path, OpenMode mode = OpenMode::kWrite);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Entries read, or why they could not be read.
  struct Found {
    std::vector<Entry> entries;
    std::string error;  // empty when every entry asked for was read
  };

  // Appends `entries` to this run's session in one transaction. On failure
  // nothing of them was stored; `busy` says another writer held the file
  // for longer than the wait SQLite allows, `noRoom` that the disk (or the
  // user's quota) was full: a later try may succeed.
  struct Appended {
    std::string error;  // empty on success
    bool busy = false;
    bool noRoom = false;
  };
  [[nodiscard]] Appended Append(std::span<const Entry> entries);

  // The entries of the most recently written session, oldest first.
  [[nodiscard]] Found LastSession();

  // The same entries as the transcript held them: `each` is called with who
  // spoke and the exact text of one entry at a time, oldest first, so a long
  // session is read without being held as entries.
  // Empty when every entry was read, else why not.
  [[nodiscard]] std::string ForEachOfLastSession(
      const std::function<void(Speaker, const Text&)>& each);

  // The entries of the last `count` exchanges, oldest first.
  [[nodiscard]] Found LastExchanges(int count);

  // Entries whose text holds every whitespace-separated word of `wordsUtf8`
  // (ASCII letters in either case), oldest first, at most the last `limit`.
  // Words of three or more characters go through the full-text index; shorter
  // ones, which a trigram index cannot look up, through a plain scan.
  [[nodiscard]] Found Search(const std::string& wordsUtf8, int limit);

  // Deletes every entry and session and compacts the file, so that the text
  // does not linger in free pages. Empty on success, else the reason.
  [[nodiscard]] std::string Forget();

  // The longest the file may grow, in pages of 4096 bytes; SQLite answers a
  // write past it as a full disk. For tests of that fault.
  void LimitPagesForTesting(std::int64_t pages);

 private:
  explicit Store(Connection db) : db_(std::move(db)) {}
  std::string Exec(const char* sql);
  [[nodiscard]] std::string AddSession();
  [[nodiscard]] std::string InsertEntries(std::span<const Entry> entries);
  [[nodiscard]] Found Query(const std::string& sql, const std::vector<std::string>& params);

  Connection db_;
  std::int64_t session_ = 0;  // this run's session, created with its first entry
};

// The current wall-clock time in milliseconds since the Unix epoch.
[[nodiscard]] std::int64_t NowMs();

}  // namespace quibo::history
