/*
 * Wraps the SQLite calls the history needs: preparing statements, naming and classifying the last
 * failure on a connection, a write transaction that rolls back unless committed, and reading a
 * row's columns by name. The classifiers read the connection's last error code, so they must be
 * asked before another call on that connection replaces it.
 */
#include "app/history/sqlite_owners.h"

#include <cerrno>

namespace quibo::history {

Statement Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement, nullptr) !=
      SQLITE_OK) {
    // Finalizing frees whatever SQLite may have left on failure; finalizing a null statement does
    // nothing.
    sqlite3_finalize(statement);
    return nullptr;
  }
  return Statement(statement);
}

std::string ErrorOf(sqlite3* db) {
  return sqlite3_errmsg(db);
}

bool WasBusy(sqlite3* db) {
  // Masking keeps the primary code, so extended busy codes count too: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xFF is 5, SQLITE_BUSY.
  return (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY;
}

bool WasOutOfRoom(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  if ((code & 0xFF) == SQLITE_FULL) return true;
  // SQLite calls only ENOSPC a full disk; a quota that is used up fails the
  // write as an I/O error, and passes the same way once files are removed.
  const int cause = sqlite3_system_errno(db);
  return (code & 0xFF) == SQLITE_IOERR && (cause == ENOSPC || cause == EDQUOT);
}

Transaction::Transaction(sqlite3* db) : db_(db) {
  // IMMEDIATE takes the write lock at once, so a file held by another writer fails here rather
  // than at the first insert.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    open_ = true;
  } else {
    beginError_ = ErrorOf(db_);
  }
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string Transaction::Commit() {
  if (!open_) return beginError_;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return ErrorOf(db_);
  // Cleared only after a successful commit, so a failed commit is rolled back by the destructor.
  open_ = false;
  return "";
}

Columns::Columns(sqlite3_stmt* statement) : statement_(statement) {
  const int count = sqlite3_column_count(statement);
  for (int i = 0; i < count; ++i) names_.emplace_back(sqlite3_column_name(statement, i));
}

int Columns::Index(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string Columns::Text(std::string_view name) const {
  const int column = Index(name);
  if (column < 0) return {};
  // The blob read hands back the stored bytes unconverted, and asking for the size after it makes
  // the size match them.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

std::int64_t Columns::Integer(std::string_view name) const {
  const int column = Index(name);
  // A name not in the result reads as 0, as Text gives empty and IsNull says NULL.
  return column < 0 ? 0 : sqlite3_column_int64(statement_, column);
}

bool Columns::IsNull(std::string_view name) const {
  const int column = Index(name);
  return column < 0 || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

}  // namespace quibo::history
