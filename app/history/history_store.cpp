/*
 * Keeps the chat history in an SQLite file opened through OpenHistoryFile. Append writes a batch
 * of entries in one transaction; on its first successful batch it also adds a sessions row, whose
 * id session_ then holds for all later batches until Forget clears it. Each entry's GBK text is
 * stored as UTF-8 for searching, with the original bytes in raw only when the conversion does not
 * round-trip. LastSession, LastExchanges and Search all read rows through Query into Entry values,
 * while ForEachOfLastSession hands rows to a callback one at a time.
 */
#include "app/history/history_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "text/encodings.h"

namespace quibo::history {
namespace {

// A new conversation's line is a row like the others, so that the file's
// schema stays as it was; a quibo that predates it reads it as the robot's.
constexpr char kStartOverName[] = "start-over";

// The return after the switch covers a value outside the three enumerators, which is stored as the
// robot's.
const char* SpeakerName(Speaker who) {
  switch (who) {
    case Speaker::kUser:
      return "user";
    case Speaker::kRobot:
      return "robot";
    case Speaker::kStartOver:
      return kStartOverName;
  }
  return "robot";
}

// Any stored name other than "user" or "start-over" reads back as the robot's.
Speaker SpeakerOf(const Columns& row) {
  const std::string name = row.Text("speaker");
  if (name == "user") return Speaker::kUser;
  return name == kStartOverName ? Speaker::kStartOver : Speaker::kRobot;
}

// An entry's exact text: its raw bytes where they were kept, else its UTF-8
// text as GBK.
Text EntryText(const Columns& row) {
  return row.IsNull("raw") ? Utf8ToGbk(row.Text("text")) : row.Text("raw");
}

// Why stepping through a statement's rows stopped, when it was not their end.
std::string StepError(sqlite3* db, int step) {
  return step == SQLITE_DONE ? "" : ErrorOf(db);
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "中文" (six bytes) counts 2.
// Search uses this count to choose between the trigram index and LIKE.
std::size_t CharacterCount(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Splits on spaces, tabs, CR and LF. A run of separators yields no empty word, so "  a  bc " gives
// {"a", "bc"}. At the end, min turns npos into the string's size.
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
    // Quoting the whole word makes FTS5 read its operators and special characters as plain text.
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + "\"";
}

// Wraps the word in % and backslash-escapes %, _ and the backslash itself, matching Search's
// ESCAPE '\', so "50%" becomes "%50\%%".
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

// The trailing space lets a WHERE clause be appended directly.
constexpr char kEntryColumns[] =
    "SELECT speaker, at_ms, text, raw, service_url, exchange FROM entries ";

}  // namespace

// Wall-clock milliseconds since the Unix epoch, as stored in started_ms and at_ms.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// On failure, returns no store together with OpenHistoryFile's reason.
Opened Store::Open(const std::string& path, OpenMode mode) {
  Connection connection;
  if (std::string error = OpenHistoryFile(path, mode, connection); !error.empty()) {
    return {nullptr, error};
  }
  return {std::unique_ptr<Store>(new Store(std::move(connection))), ""};
}

// Empty on success, else SQLite's message for the failure.
std::string Store::Exec(const char* sql) {
  return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ""
                                                                              : ErrorOf(db_.get());
}

Store::Appended Store::Append(std::span<const Entry> entries) {
  // An empty batch opens no transaction and adds no session.
  if (entries.empty()) return {};
  Transaction transaction(db_.get());
  if (!transaction.BeginError().empty()) {
    return {transaction.BeginError(), WasBusy(db_.get()), WasOutOfRoom(db_.get())};
  }
  const std::int64_t sessionBefore = session_;
  // The session row is made lazily, inside the same transaction as the batch's first entries.
  std::string error = session_ == 0 ? AddSession() : "";
  if (error.empty()) error = InsertEntries(entries);
  if (error.empty()) error = transaction.Commit();
  if (error.empty()) return {};
  session_ = sessionBefore;  // a session row rolls back with the rest
  return {error, WasBusy(db_.get()), WasOutOfRoom(db_.get())};
}

std::string Store::AddSession() {
  Statement session = Prepare(db_.get(), "INSERT INTO sessions(started_ms, pid) VALUES (?, ?)");
  if (!session) return ErrorOf(db_.get());
  sqlite3_bind_int64(session.get(), 1, NowMs());
  sqlite3_bind_int64(session.get(), 2, getpid());
  if (sqlite3_step(session.get()) != SQLITE_DONE) return ErrorOf(db_.get());
  session_ = sqlite3_last_insert_rowid(db_.get());
  return "";
}

// One prepared statement serves the whole batch; after each row, a reset readies it for the next
// entry, whose values are bound anew.
std::string Store::InsertEntries(std::span<const Entry> entries) {
  Statement insert = Prepare(db_.get(),
                             "INSERT INTO entries(session, exchange, speaker, at_ms, text, raw, "
                             "service_url) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return ErrorOf(db_.get());
  sqlite3_stmt* s = insert.get();
  for (const Entry& entry : entries) {
    const std::string utf8 = GbkToUtf8(entry.text);
    // Raw is kept only when GBK to UTF-8 and back changes the bytes, so that EntryText can return
    // the exact original.
    const bool exact = Utf8ToGbk(utf8) == entry.text;
    sqlite3_bind_int64(s, 1, session_);
    sqlite3_bind_int64(s, 2, entry.exchange);
    sqlite3_bind_text(s, 3, SpeakerName(entry.who), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, entry.atMs);
    // SQLITE_TRANSIENT makes SQLite copy the text, since utf8 goes out of scope each iteration.
    // The literal speaker name can stay SQLITE_STATIC.
    sqlite3_bind_text(s, 5, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    if (exact) {
      sqlite3_bind_null(s, 6);
    } else {
      sqlite3_bind_blob(s, 6, entry.text.data(), static_cast<int>(entry.text.size()),
                        SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(s, 7, entry.serviceUrl.data(), static_cast<int>(entry.serviceUrl.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) return ErrorOf(db_.get());
    sqlite3_reset(s);
  }
  return "";
}

// Binds each parameter as text at its 1-based position and turns every row into an Entry. The
// error stays empty when the rows ran to SQLITE_DONE; otherwise it holds SQLite's message beside
// the entries read so far.
Store::Found Store::Query(const std::string& sql, const std::vector<std::string>& params) {
  Found found;
  Statement statement = Prepare(db_.get(), sql);
  if (!statement) {
    found.error = ErrorOf(db_.get());
    return found;
  }
  sqlite3_stmt* s = statement.get();
  for (std::size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(),
                      static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  }
  const Columns row(s);
  int step = 0;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    Entry entry;
    entry.who = SpeakerOf(row);
    entry.atMs = row.Integer("at_ms");
    entry.utf8 = row.Text("text");
    entry.text = EntryText(row);
    entry.serviceUrl = row.Text("service_url");
    entry.exchange = row.Integer("exchange");
    found.entries.push_back(std::move(entry));
  }
  found.error = StepError(db_.get(), step);
  return found;
}

Store::Found Store::LastSession() {
  return Query(std::string(kEntryColumns) + kLastSessionInOrder, {});
}

// Streams the same rows LastSession returns to `each` without collecting them, reading only
// speaker, text and raw.
std::string Store::ForEachOfLastSession(const std::function<void(Speaker, const Text&)>& each) {
  Statement statement = Prepare(
      db_.get(), std::string("SELECT speaker, text, raw FROM entries ") + kLastSessionInOrder);
  if (!statement) return ErrorOf(db_.get());
  sqlite3_stmt* s = statement.get();
  const Columns row(s);
  int step = 0;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) each(SpeakerOf(row), EntryText(row));
  return StepError(db_.get(), step);
}

// Ranks each (session, exchange) pair by its newest row id and keeps the `count` newest pairs,
// then returns all of their entries oldest first. A negative count is clamped to 0, which returns
// nothing.
Store::Found Store::LastExchanges(int count) {
  return Query(std::string(kEntryColumns) +
                   "WHERE (session, exchange) IN (SELECT session, exchange FROM entries "
                   "GROUP BY session, exchange ORDER BY max(id) DESC LIMIT ?) ORDER BY id",
               {std::to_string(std::max(count, 0))});
}

// Every word must match (AND). Words of three or more characters go through the trigram full-text
// index, which cannot match shorter strings; shorter words fall back to a LIKE scan. The newest
// `limit` matches are fetched, then reversed to oldest first. Input with no words returns nothing
// and no error.
Store::Found Store::Search(const std::string& wordsUtf8, int limit) {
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
  Found found = Query(std::string(kEntryColumns) + where + " ORDER BY id DESC LIMIT ?", params);
  std::reverse(found.entries.begin(), found.entries.end());
  return found;
}

std::string Store::Forget() {
  // Secure delete makes SQLite overwrite deleted content instead of only unlinking it; a failure
  // here is ignored.
  Exec("PRAGMA secure_delete = ON");
  Transaction transaction(db_.get());
  if (!transaction.BeginError().empty()) return transaction.BeginError();
  // Deleting entries fires the delete trigger, which removes each row from the full-text index;
  // optimize then merges what the index has left.
  for (const char* sql : {"DELETE FROM entries", "DELETE FROM sessions",
                          "INSERT INTO entries_fts(entries_fts) VALUES ('optimize')"}) {
    if (std::string error = Exec(sql); !error.empty()) return error;
  }
  if (std::string error = transaction.Commit(); !error.empty()) return error;
  // With no session, the next Append starts a new one.
  session_ = 0;
  // Compacting is best effort: the entries are gone either way.
  Exec("VACUUM");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return "";
}

// Caps the file's page count, so that a test can make writes fail for lack of room.
void Store::LimitPagesForTesting(std::int64_t pages) {
  const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
  Exec(sql.c_str());
}

}  // namespace quibo::history
