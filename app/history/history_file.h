// The history file itself: made with private permissions, opened and
// checked, brought up to this program's schema step by step, and set aside
// (never written over) when SQLite finds it damaged.
#pragma once

#include <string>

#include "app/history/sqlite_owners.h"

namespace quibo::history {

// The schema version this program writes; a file with a higher one is left alone.
inline constexpr int kSchemaVersion = 2;

enum class OpenMode {
  kWrite,     // creates the file (0600, in 0700 folders) and the schema when missing
  kReadOnly,  // an absent file is an error; nothing is created or migrated
};

// Opens `path` into `connection` and checks what it holds; empty on success,
// else why it cannot be used. For writing, a file that is not a database, or
// one SQLite finds corrupt, is renamed aside to `path` + ".corrupt-<time>"
// (never overwritten) and the error says so; a newer schema is not touched.
// A file opened for writing uses its write-ahead log.
[[nodiscard]] std::string OpenHistoryFile(const std::string& path, OpenMode mode,
                                          Connection& connection);

}  // namespace quibo::history
