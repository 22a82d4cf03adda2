// The database under the recorder and the store: SQLite handles that free
// themselves, errors that name the file, and the one schema.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_c_ptr.h"

namespace history::db {

using Handle = base::UniqueCPtr<sqlite3, sqlite3_close_v2>;
using Stmt = base::UniqueCPtr<sqlite3_stmt, sqlite3_finalize>;

// The cause of an error from a file that is not a database, or a damaged one.
extern const base::Sentinel ErrDamaged;

// "PATH: what: SQLite's message"; Is ErrDamaged where SQLite found damage.
base::Error Fail(sqlite3* db, const std::filesystem::path& path, std::string_view what, int rc);

// The connection both sides use: waits for a lock instead of failing with
// "database is locked", and zeroes what it deletes. path must exist.
base::Result<Handle> Open(const std::filesystem::path& path);

base::Result<void> Exec(sqlite3* db, const std::filesystem::path& path, const char* sql);
base::Result<Stmt> Prepare(sqlite3* db, const std::filesystem::path& path, const char* sql);

// Binds text (a view: SQLite copies it).
void BindText(sqlite3_stmt* st, int i, std::string_view s);
std::string ColumnText(sqlite3_stmt* st, int i);

// Creates the table and its index when missing, in WAL mode.
base::Result<void> CreateSchema(sqlite3* db, const std::filesystem::path& path);
// Whether the table exists (a reader of a file no writer set up yet).
base::Result<bool> HasTable(sqlite3* db, const std::filesystem::path& path);

// The columns every read selects, in the order ReadRow expects.
inline constexpr const char* kColumns =
    "id, started_ms, app, language, mode, text, polish_before, polish_after, outcome, cause";

}  // namespace history::db
