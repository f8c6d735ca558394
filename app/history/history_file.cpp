#include "app/history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/history/history_store.h"
#include "text/hex.h"

namespace quibo::history {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// What keeps the entries table found and searchable; made with the table,
// and again whenever the table is made anew.
constexpr char kEntriesUpkeep[] = R"sql(
CREATE INDEX entries_by_exchange ON entries(session, exchange);
CREATE TRIGGER entries_fts_insert AFTER INSERT ON entries BEGIN
  INSERT INTO entries_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER entries_fts_delete AFTER DELETE ON entries BEGIN
  INSERT INTO entries_fts(entries_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
)sql";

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
CREATE VIRTUAL TABLE entries_fts USING fts5(
  text, content='entries', content_rowid='id', tokenize='trigram');
)sql";

// Version 1 to 2: an entry may be the line where the user started a new
// conversation ('start-over'). SQLite cannot widen a CHECK in place: the
// table is copied, ids and all, so the full-text index still fits it.
constexpr char kSchemaV2[] = R"sql(
CREATE TABLE entries_v2(
  id INTEGER PRIMARY KEY,
  session INTEGER NOT NULL REFERENCES sessions(id),
  exchange INTEGER NOT NULL,
  speaker TEXT NOT NULL CHECK(speaker IN ('user', 'robot', 'start-over')),
  at_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  raw BLOB,
  service_url TEXT NOT NULL);
INSERT INTO entries_v2(id, session, exchange, speaker, at_ms, text, raw, service_url)
  SELECT id, session, exchange, speaker, at_ms, text, raw, service_url FROM entries;
DROP TRIGGER entries_fts_insert;
DROP TRIGGER entries_fts_delete;
DROP TABLE entries;
ALTER TABLE entries_v2 RENAME TO entries;
)sql";

// Each step's statements, in order.
constexpr std::array<const char*, 2> kMigrations[] = {{kSchemaV1, kEntriesUpkeep},
                                                      {kSchemaV2, kEntriesUpkeep}};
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
  Transaction transaction(db);
  if (!transaction.BeginError().empty()) return transaction.BeginError();
  // Read again inside the write lock: another quibo may have created the
  // schema since the first look.
  const int version = SchemaVersion(db);
  if (version < 0) return ErrorOf(db);
  for (int step = version; step < kSchemaVersion; ++step) {
    for (const char* sql : kMigrations[step]) {
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return ErrorOf(db);
    }
  }
  if (version < kSchemaVersion) {
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return ErrorOf(db);
  }
  return transaction.Commit();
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

}  // namespace

std::string OpenHistoryFile(const std::string& path, OpenMode mode, Connection& connection) {
  if (mode == OpenMode::kWrite) {
    if (std::string error = PrepareFile(path); !error.empty()) return error;
  } else if (access(path.c_str(), F_OK) != 0) {
    return "there is no history at " + path;
  }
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
  // Every version reads the same columns; a reader migrates nothing.
  if (mode == OpenMode::kReadOnly) return version >= 1 ? "" : "it holds no history yet";
  if (sqlite3_db_readonly(raw, "main") == 1) return "the file is read-only";
  if (std::string error = UseWriteAheadLog(raw); !error.empty()) return error;
  // WAL with synchronous=NORMAL: a commit survives the process being killed
  // (it is in the log, in the kernel's hands); only a power cut may lose the
  // last commits, never corrupt the file.
  sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return Migrate(raw);
}

}  // namespace quibo::history
