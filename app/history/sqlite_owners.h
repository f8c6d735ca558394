// Owners of SQLite's objects for the history: a connection, a prepared
// statement, a transaction that rolls back unless committed, and a row's
// columns read by name.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quibo::history {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

// The statement `sql` prepared on `db`; null when SQLite refuses it (the
// reason is then ErrorOf(db)).
[[nodiscard]] Statement Prepare(sqlite3* db, std::string_view sql);

// SQLite's words for the last failure on `db`.
[[nodiscard]] std::string ErrorOf(sqlite3* db);

// Whether the last failure on `db` was another connection holding the file
// past the wait allowed.
[[nodiscard]] bool WasBusy(sqlite3* db);

// Whether the last failure on `db` was a write that found the disk, or the
// user's quota, full.
[[nodiscard]] bool WasOutOfRoom(sqlite3* db);

// A write transaction (BEGIN IMMEDIATE) for as long as it lives: whatever it
// has not committed is rolled back when it ends, however the scope is left.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Empty when the transaction began; else why not (nothing to commit then).
  [[nodiscard]] const std::string& BeginError() const { return beginError_; }
  // Commits; empty on success, else the reason (and it rolls back at its end).
  [[nodiscard]] std::string Commit();

 private:
  sqlite3* db_;
  std::string beginError_;
  bool open_ = false;
};

// The columns of a statement's result by name, looked up once per statement:
//   const Columns columns(statement);
//   while (sqlite3_step(statement) == SQLITE_ROW) use(columns.Text("speaker"));
class Columns {
 public:
  explicit Columns(sqlite3_stmt* statement);

  // A column's bytes as they are stored (text or blob); empty for NULL.
  [[nodiscard]] std::string Text(std::string_view name) const;
  [[nodiscard]] std::int64_t Integer(std::string_view name) const;
  [[nodiscard]] bool IsNull(std::string_view name) const;

 private:
  [[nodiscard]] int Index(std::string_view name) const;  // -1: no such column

  sqlite3_stmt* statement_;
  std::vector<std::string> names_;
};

}  // namespace quibo::history
