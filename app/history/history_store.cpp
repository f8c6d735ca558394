#include "app/history/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "text/encodings.h"
#include "text/hex.h"

namespace quibo::history {
namespace {

constexpr int kBusyTimeoutMs = 5000;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

Statement Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), 0, &statement, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  return Statement(statement);
}

std::string ErrorOf(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// Version 0 (a new, empty file) to 1. Each later version adds one step to
// kMigrations; a file is brought up step by step inside one transaction.
constexpr char kSchemaV1[] = R"sql(
CREATE TABLE sessions(
  id INTEGER PRIMARY KEY,
  started_ms INTEGER NOT NULL,
  pid INTEGER NOT NULL);
CREATE TABLE entries(
  id INTEGER PRIMARY KEY,
  session INTEGER NOT NULL REFERENCES sessions(id),
  exchange INTEGER NOT NULL,
  speaker TEXT NOT NULL CHECK(speaker IN ('user', 'robot')),
  at_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  raw BLOB,
  service_url TEXT NOT NULL);
CREATE INDEX entries_by_exchange ON entries(session, exchange);
CREATE VIRTUAL TABLE entries_fts USING fts5(
  text, content='entries', content_rowid='id', tokenize='trigram');
CREATE TRIGGER entries_fts_insert AFTER INSERT ON entries BEGIN
  INSERT INTO entries_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER entries_fts_delete AFTER DELETE ON entries BEGIN
  INSERT INTO entries_fts(entries_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
)sql";

constexpr const char* kMigrations[] = {kSchemaV1};
static_assert(std::size(kMigrations) == kSchemaVersion);

bool IsCorruption(int code) {
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Creates the missing folders of `path`'s parent, each 0700, and the file
// itself with 0600 when it does not exist yet.
std::string PrepareFile(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) == 0) {
      // The umask may only take permissions away; this makes the mode exact.
      (void)chmod(folder.c_str(), 0700);
    } else if (errno != EEXIST) {
      return "cannot create " + folder + ": " + std::strerror(errno);
    }
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return "";
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  (void)fchmod(fd, 0600);
  close(fd);
  return "";
}

// Moves a damaged file and its write-ahead log out of the way, so that
// nothing is ever written over what may still be recovered from it.
std::string KeepAside(const std::string& path) {
  const std::string aside = path + ".corrupt-" + std::to_string(NowMs());
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return "could not rename it aside: " + std::string(std::strerror(errno));
  }
  (void)std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  (void)std::remove((path + "-shm").c_str());
  return "kept aside as " + aside;
}

// The file's schema version, or a negative SQLite error code.
int SchemaVersion(sqlite3* db) {
  // Reading the schema table makes SQLite look at the first page, which is
  // where a file that is not a database shows itself.
  for (const char* sql : {"SELECT count(*) FROM sqlite_schema", "PRAGMA user_version"}) {
    Statement statement = Prepare(db, sql);
    if (!statement) return -sqlite3_extended_errcode(db);
    const int step = sqlite3_step(statement.get());
    if (step != SQLITE_ROW) return -sqlite3_extended_errcode(db);
    if (std::strcmp(sql, "PRAGMA user_version") == 0) {
      return sqlite3_column_int(statement.get(), 0);
    }
  }
  return 0;
}

std::string Migrate(sqlite3* db) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return ErrorOf(db);
  }
  // Read again inside the write lock: another quibo may have created the
  // schema since the first look.
  const int version = SchemaVersion(db);
  std::string error;
  if (version < 0) error = ErrorOf(db);
  for (int step = std::max(version, 0); error.empty() && step < kSchemaVersion; ++step) {
    if (sqlite3_exec(db, kMigrations[step], nullptr, nullptr, nullptr) != SQLITE_OK) {
      error = ErrorOf(db);
    }
  }
  if (error.empty() && version < kSchemaVersion) {
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) error = ErrorOf(db);
  }
  if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    return "";
  }
  if (error.empty()) error = ErrorOf(db);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
}

// `path` as an SQLite URI that opens the file as unchangeable by anyone.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += '%';
      AppendHexByte(uri, static_cast<unsigned char>(c), kUpperHexDigits);
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

int Connect(const std::string& name, int flags, Connection& connection) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  connection.reset(raw);
  if (raw == nullptr) return SQLITE_NOMEM;
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return opened;
}

// Switches the file to its write-ahead log; empty on success. SQLite does not
// call the busy handler while another connection holds the file during the
// switch (as when windows started together both create it), so the switch is
// tried again here, for as long as any other wait on the file may last.
std::string UseWriteAheadLog(sqlite3* db) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement wal = Prepare(db, "PRAGMA journal_mode = WAL");
    if (!wal) return ErrorOf(db);
    const int step = sqlite3_step(wal.get());
    if (step == SQLITE_ROW) {
      const auto* journal = reinterpret_cast<const char*>(sqlite3_column_text(wal.get(), 0));
      if (journal == nullptr || std::strcmp(journal, "wal") != 0) {
        return "the write-ahead log cannot be used here";
      }
      return "";
    }
    if ((step & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return ErrorOf(db);
    }
    wal.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Opens the connection and checks what the file holds; empty on success.
std::string OpenChecked(const std::string& path, OpenMode mode, Connection& connection) {
  const int flags = mode == OpenMode::kWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  const int opened = Connect(path, flags, connection);
  if (opened != SQLITE_OK) return connection ? ErrorOf(connection.get()) : "out of memory";
  int version = SchemaVersion(connection.get());
  if (mode == OpenMode::kReadOnly && (-version & 0xFF) == SQLITE_CANTOPEN) {
    // A log file cannot be made beside it (a read-only medium or folder):
    // nothing can be writing it either, so it is read as it lies.
    if (Connect(ImmutableUri(path), flags | SQLITE_OPEN_URI, connection) != SQLITE_OK) {
      return ErrorOf(connection.get());
    }
    version = SchemaVersion(connection.get());
  }
  sqlite3* raw = connection.get();
  if (version < 0) {
    std::string reason = ErrorOf(raw);
    // Only a writer moves a damaged file: reading changes nothing.
    if (!IsCorruption(-version & 0xFF) || mode == OpenMode::kReadOnly) return reason;
    connection.reset();
    return reason + "; " + KeepAside(path);
  }
  if (version > kSchemaVersion) {
    return "it was written by a newer quibo (schema " + std::to_string(version) + ")";
  }
  if (mode == OpenMode::kReadOnly) {
    return version == kSchemaVersion ? "" : "it holds no history yet";
  }
  if (sqlite3_db_readonly(raw, "main") == 1) return "the file is read-only";
  if (std::string error = UseWriteAheadLog(raw); !error.empty()) return error;
  // WAL with synchronous=NORMAL: a commit survives the process being killed
  // (it is in the log, in the kernel's hands); only a power cut may lose the
  // last commits, never corrupt the file.
  sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return Migrate(raw);
}

const char* SpeakerName(Speaker who) {
  return who == Speaker::kUser ? "user" : "robot";
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

Speaker SpeakerColumn(sqlite3_stmt* statement, int column) {
  return ColumnText(statement, column) == "user" ? Speaker::kUser : Speaker::kRobot;
}

// An entry's exact text: its raw bytes where they were kept, else its UTF-8
// text as GBK.
Text EntryText(sqlite3_stmt* statement, int utf8Column, int rawColumn) {
  return sqlite3_column_type(statement, rawColumn) == SQLITE_NULL
             ? Utf8ToGbk(ColumnText(statement, utf8Column))
             : ColumnText(statement, rawColumn);
}

std::size_t CharacterCount(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<std::string> SplitWords(const std::string& words) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::size_t start = words.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(words.find_first_of(" \t\r\n", start), words.size());
    out.push_back(words.substr(start, end - start));
    at = end;
  }
  return out;
}

// A word as one FTS5 phrase: in double quotes, its own double quotes doubled.
std::string FtsPhrase(const std::string& word) {
  std::string phrase = "\"";
  for (char c : word) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + "\"";
}

std::string LikePattern(const std::string& word) {
  std::string pattern = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// The rows of the newest entry's session, in id order: a walk by id from
// the session's first entry, so the rows come in the order asked for where
// the index on session would need them sorted. Another window's entries in
// between are skipped.
constexpr char kLastSessionInOrder[] =
    "WHERE id >= (SELECT min(id) FROM entries WHERE session = "
    "(SELECT session FROM entries ORDER BY id DESC LIMIT 1)) "
    "AND +session = (SELECT session FROM entries ORDER BY id DESC LIMIT 1) ORDER BY id";

constexpr char kEntryColumns[] =
    "SELECT speaker, at_ms, text, raw, service_url, exchange FROM entries ";

}  // namespace

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Opened Store::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kWrite) {
    if (std::string error = PrepareFile(path); !error.empty()) return {nullptr, error};
  } else if (access(path.c_str(), F_OK) != 0) {
    return {nullptr, "there is no history at " + path};
  }
  Connection connection;
  if (std::string error = OpenChecked(path, mode, connection); !error.empty()) {
    return {nullptr, error};
  }
  return {std::unique_ptr<Store>(new Store(connection.release())), ""};
}

Store::~Store() {
  sqlite3_close_v2(db_);
}

std::string Store::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? "" : ErrorOf(db_);
}

Store::Appended Store::Append(std::span<const Entry> entries) {
  if (entries.empty()) return {};
  if (std::string error = Exec("BEGIN IMMEDIATE"); !error.empty()) {
    return {error, (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY};
  }
  const std::int64_t sessionBefore = session_;
  std::string error;
  if (session_ == 0) {
    Statement session = Prepare(db_, "INSERT INTO sessions(started_ms, pid) VALUES (?, ?)");
    if (session) {
      sqlite3_bind_int64(session.get(), 1, NowMs());
      sqlite3_bind_int64(session.get(), 2, getpid());
    }
    if (!session || sqlite3_step(session.get()) != SQLITE_DONE) error = ErrorOf(db_);
    session_ = sqlite3_last_insert_rowid(db_);
  }
  Statement insert = Prepare(db_,
                             "INSERT INTO entries(session, exchange, speaker, at_ms, text, raw, "
                             "service_url) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!insert) error = ErrorOf(db_);
  for (const Entry& entry : entries) {
    if (!error.empty()) break;
    const std::string utf8 = GbkToUtf8(entry.text);
    const bool exact = Utf8ToGbk(utf8) == entry.text;
    sqlite3_stmt* s = insert.get();
    sqlite3_bind_int64(s, 1, session_);
    sqlite3_bind_int64(s, 2, entry.exchange);
    sqlite3_bind_text(s, 3, SpeakerName(entry.who), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, entry.atMs);
    sqlite3_bind_text(s, 5, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    if (exact) {
      sqlite3_bind_null(s, 6);
    } else {
      sqlite3_bind_blob(s, 6, entry.text.data(), static_cast<int>(entry.text.size()),
                        SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(s, 7, entry.serviceUrl.data(), static_cast<int>(entry.serviceUrl.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) error = ErrorOf(db_);
    sqlite3_reset(s);
  }
  if (error.empty()) error = Exec("COMMIT");
  if (error.empty()) return {};
  const bool busy = (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY;
  Exec("ROLLBACK");
  session_ = sessionBefore;  // a session row rolled back with the rest
  return {error, busy};
}

std::vector<Entry> Store::Query(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<Entry> out;
  Statement statement = Prepare(db_, sql);
  if (!statement) return out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), params[i].data(),
                      static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  }
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    sqlite3_stmt* s = statement.get();
    Entry entry;
    entry.who = SpeakerColumn(s, 0);
    entry.atMs = sqlite3_column_int64(s, 1);
    entry.utf8 = ColumnText(s, 2);
    entry.text = EntryText(s, 2, 3);
    entry.serviceUrl = ColumnText(s, 4);
    entry.exchange = sqlite3_column_int64(s, 5);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Entry> Store::LastSession() {
  return Query(std::string(kEntryColumns) + kLastSessionInOrder, {});
}

void Store::ForEachOfLastSession(const std::function<void(Speaker, const Text&)>& each) {
  Statement statement =
      Prepare(db_, std::string("SELECT speaker, text, raw FROM entries ") + kLastSessionInOrder);
  if (!statement) return;
  sqlite3_stmt* s = statement.get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    each(SpeakerColumn(s, 0), EntryText(s, 1, 2));
  }
}

std::vector<Entry> Store::LastExchanges(int count) {
  return Query(std::string(kEntryColumns) +
                   "WHERE (session, exchange) IN (SELECT session, exchange FROM entries "
                   "GROUP BY session, exchange ORDER BY max(id) DESC LIMIT ?) ORDER BY id",
               {std::to_string(std::max(count, 0))});
}

std::vector<Entry> Store::Search(const std::string& wordsUtf8, int limit) {
  const std::vector<std::string> words = SplitWords(wordsUtf8);
  if (words.empty()) return {};
  std::string where;
  std::vector<std::string> params;
  for (const std::string& word : words) {
    where += where.empty() ? "WHERE " : " AND ";
    if (CharacterCount(word) >= 3) {
      where += "id IN (SELECT rowid FROM entries_fts WHERE entries_fts MATCH ?)";
      params.push_back(FtsPhrase(word));
    } else {
      where += "text LIKE ? ESCAPE '\\'";
      params.push_back(LikePattern(word));
    }
  }
  params.push_back(std::to_string(std::max(limit, 0)));
  std::vector<Entry> found =
      Query(std::string(kEntryColumns) + where + " ORDER BY id DESC LIMIT ?", params);
  std::reverse(found.begin(), found.end());
  return found;
}

std::string Store::Forget() {
  Exec("PRAGMA secure_delete = ON");
  if (std::string error = Exec("BEGIN IMMEDIATE"); !error.empty()) return error;
  for (const char* sql : {"DELETE FROM entries", "DELETE FROM sessions",
                          "INSERT INTO entries_fts(entries_fts) VALUES ('optimize')"}) {
    if (std::string error = Exec(sql); !error.empty()) {
      Exec("ROLLBACK");
      return error;
    }
  }
  if (std::string error = Exec("COMMIT"); !error.empty()) return error;
  session_ = 0;
  // Compacting is best effort: the entries are gone either way.
  Exec("VACUUM");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return "";
}

void Store::LimitPagesForTesting(std::int64_t pages) {
  const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
  Exec(sql.c_str());
}

}  // namespace quibo::history
