/*
 * Opens the SQLite database behind the dictation history and wraps the C calls so that failures
 * come back as base::Result errors. A caller gets a connection from Open, then passes it with the
 * path to the other functions; the path serves only to name the file in error text. Failures are
 * worded by Fail, which also tags damage with ErrDamaged so callers can tell it from other errors.
 */
#include "history/db.h"

#include <chrono>

namespace history::db {

const base::Sentinel ErrDamaged{"the database is damaged"};

namespace {
// Long enough for a daemon's batch or a clear to end; a reader never sees
// "database is locked" while the daemon writes.
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

base::Error Fail(sqlite3* db, const std::filesystem::path& path, std::string_view what, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = fmt::format("{}: {}: {}", path.string(), what, msg);
  // The low byte is the primary code: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff gives 11,
  // SQLITE_CORRUPT.
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    return base::Error::Tagged(std::move(text), ErrDamaged);
  }
  return base::Error(std::move(text));
}

// Without SQLITE_OPEN_CREATE a missing file is an error, not a new database. NOMUTEX means threads
// must not use one connection at the same time.
base::Result<Handle> Open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before the check, since SQLite usually returns a connection even when opening fails,
  // and Fail reads its message.
  Handle db(raw);
  if (rc != SQLITE_OK) return base::Fail(Fail(db.get(), path, "open", rc));
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (auto st = Exec(db.get(), path, "PRAGMA secure_delete = ON"); !st)
    return base::Fail(st.error());
  return db;
}

base::Result<void> Exec(sqlite3* db, const std::filesystem::path& path, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(Fail(db, path, "exec", rc));
  return base::Ok();
}

base::Result<Stmt> Prepare(sqlite3* db, const std::filesystem::path& path, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt st(raw);
  if (rc != SQLITE_OK) return base::Fail(Fail(db, path, "prepare", rc));
  return st;
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so s may go away before
// the statement runs.
void BindText(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Columns count from 0. NULL and empty text both give an empty string; the explicit length keeps
// embedded zero bytes.
std::string ColumnText(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

base::Result<void> CreateSchema(sqlite3* db, const std::filesystem::path& path) {
  // WAL: readers (kelo history) never wait for the writer, nor it for them.
  // synchronous=NORMAL keeps every commit through a crash of the process.
  if (auto st = Exec(db, path, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"); !st) {
    return st;
  }
  return Exec(db, path,
              "CREATE TABLE IF NOT EXISTS dictations ("
              " id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " started_ms INTEGER NOT NULL,"
              " app TEXT NOT NULL, language TEXT NOT NULL, mode TEXT NOT NULL,"
              " text TEXT NOT NULL, polish_before TEXT, polish_after TEXT,"
              " outcome TEXT NOT NULL, cause TEXT NOT NULL);"
              "CREATE INDEX IF NOT EXISTS dictations_by_start ON dictations (started_ms, id);");
}

// A missing table is false, not an error.
base::Result<bool> HasTable(sqlite3* db, const std::filesystem::path& path) {
  auto st =
      Prepare(db, path, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dictations'");
  if (!st) return base::Fail(st.error());
  int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(Fail(db, path, "read", rc));
}

}  // namespace history::db
