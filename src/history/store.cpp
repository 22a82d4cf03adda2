/*
 * Reads dictation records from an SQLite file and deletes them on request. List and Get first call
 * Impl::ready, which opens the database on demand, so a file or table that does not exist yet
 * reads as an empty history and not as an error. They then prepare a SELECT over db::kColumns, and
 * Impl::query steps through it while readRow turns each row into a Dictation. Database errors pass
 * through readError on their way out.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "history/db.h"
#include "history/history.h"

namespace history {

namespace fs = std::filesystem;

namespace {

struct OutcomeName {
  Outcome outcome;
  std::string_view word;
};
// Both lookups below scan this one table. Rows are matched by the exact word, so changing a word
// here makes rows stored with the old one read back as Unfinished.
constexpr OutcomeName kOutcomes[] = {
    {Outcome::Unfinished, "unfinished"},
    {Outcome::Delivered, "delivered"},
    {Outcome::NotDelivered, "not delivered"},
    {Outcome::Unverifiable, "unverifiable"},
    {Outcome::CancelledByDrift, "cancelled by drift"},
    {Outcome::Failed, "failed"},
};

// The search text as a LIKE pattern that matches it literally.
std::string likePattern(std::string_view search) {
  // The backslash must stay the character named by ESCAPE in Store::List. For example, 50%_a
  // becomes %50\%\_a%, where only the outer two percent signs act as wildcards.
  std::string p = "%";
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

// The column numbers follow the order of db::kColumns, which both SELECTs use; a change to that
// list has to be matched here.
Dictation readRow(sqlite3_stmt* st) {
  Dictation d;
  d.id = sqlite3_column_int64(st, 0);
  d.started =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(sqlite3_column_int64(st, 1)));
  d.app = db::ColumnText(st, 2);
  d.language = db::ColumnText(st, 3);
  d.mode = db::ColumnText(st, 4);
  d.text = db::ColumnText(st, 5);
  // NULL is tested first because it means something other than an empty text: the field then keeps
  // its initial state.
  if (sqlite3_column_type(st, 6) != SQLITE_NULL) d.polishBefore = db::ColumnText(st, 6);
  if (sqlite3_column_type(st, 7) != SQLITE_NULL) d.polishAfter = db::ColumnText(st, 7);
  d.outcome = OutcomeFromWord(db::ColumnText(st, 8));
  d.cause = db::ColumnText(st, 9);
  return d;
}

// The reader's errors; a damaged file says what will become of it.
base::Error readError(const base::Error& e) {
  if (base::Is(e, db::ErrDamaged)) {
    // The new error is built from the message text, so it is given the ErrDamaged tag again.
    return base::Wrap("history",
                      base::Error::Tagged(e.message() + " (kelo moves the damaged file aside and "
                                                        "starts a new one when it next starts)",
                                          db::ErrDamaged));
  }
  return base::Wrap("history", e);
}

}  // namespace

std::string_view OutcomeWord(Outcome o) {
  for (const auto& n : kOutcomes) {
    if (n.outcome == o) return n.word;
  }
  return "unfinished";
}

// An unknown word is not an error: it reads as Unfinished, so a row with an unfamiliar outcome can
// still be listed.
Outcome OutcomeFromWord(std::string_view word) {
  for (const auto& n : kOutcomes) {
    if (n.word == word) return n.outcome;
  }
  return Outcome::Unfinished;
}

base::Result<fs::path> DefaultPath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over in favour of HOME. With /data the result is
  // /data/kelo/history.sqlite3.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "kelo" / "history.sqlite3";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail("no data folder: neither $XDG_DATA_HOME nor $HOME is set");
  }
  return fs::path(home) / ".local" / "share" / "kelo" / "history.sqlite3";
}

struct Store::Impl {
  fs::path path;
  db::Handle db;  // null while there is no database file

  // Opens the file once it exists (a daemon may start one after us).
  base::Result<bool> ready() {
    // Once open, the handle is kept and the file is not looked for again.
    if (db) return true;
    std::error_code ec;
    // With ec given, a failed check also yields false, so it counts as no file yet.
    if (!fs::exists(path, ec)) return false;
    auto h = db::Open(path);
    if (!h) return base::Fail(h.error());
    auto has = db::HasTable(h->get(), path);
    if (!has) return base::Fail(has.error());
    // A file without the table leaves db null, so the next call looks again.
    if (!*has) return false;
    db = std::move(*h);
    return true;
  }

  // Any code other than a row or the end fails the whole query, and the rows gathered so far are
  // dropped.
  base::Result<std::vector<Dictation>> query(sqlite3_stmt* st) {
    std::vector<Dictation> out;
    while (true) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return out;
      if (rc != SQLITE_ROW) return base::Fail(db::Fail(db.get(), path, "read", rc));
      out.push_back(readRow(st));
    }
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::Open(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // Trying to open at once reports an unreadable file here. A false result is no failure; later
  // calls try again.
  if (auto r = impl->ready(); !r) return base::Fail(readError(r.error()));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

base::Result<std::vector<Dictation>> Store::List(int64_t n, std::string_view search) {
  auto ready = impl_->ready();
  if (!ready) return base::Fail(readError(ready.error()));
  // SQLite takes a negative LIMIT as no limit at all, so such an n must not reach the statement.
  if (!*ready || n <= 0) return std::vector<Dictation>{};
  std::string sql = fmt::format("SELECT {} FROM dictations", db::kColumns);
  // All three tests share ?2, so one bind serves them. LIKE on a NULL polish column gives NULL,
  // which cannot make the row match by itself.
  if (!search.empty()) {
    sql +=
        " WHERE text LIKE ?2 ESCAPE '\\' OR polish_before LIKE ?2 ESCAPE '\\'"
        " OR polish_after LIKE ?2 ESCAPE '\\'";
  }
  // The id settles the order of dictations that started in the same millisecond.
  sql += " ORDER BY started_ms DESC, id DESC LIMIT ?1";
  auto st = db::Prepare(impl_->db.get(), impl_->path, sql.c_str());
  if (!st) return base::Fail(readError(st.error()));
  sqlite3_bind_int64(st->get(), 1, n);
  // Without a search the statement has no ?2 to bind.
  if (!search.empty()) db::BindText(st->get(), 2, likePattern(search));
  auto rows = impl_->query(st->get());
  if (!rows) return base::Fail(readError(rows.error()));
  return rows;
}

base::Result<std::optional<Dictation>> Store::Get(int64_t id) {
  auto ready = impl_->ready();
  if (!ready) return base::Fail(readError(ready.error()));
  if (!*ready) return std::optional<Dictation>{};
  std::string sql = fmt::format("SELECT {} FROM dictations WHERE id = ?1", db::kColumns);
  auto st = db::Prepare(impl_->db.get(), impl_->path, sql.c_str());
  if (!st) return base::Fail(readError(st.error()));
  sqlite3_bind_int64(st->get(), 1, id);
  auto rows = impl_->query(st->get());
  if (!rows) return base::Fail(readError(rows.error()));
  // An unknown id gives the same empty optional as a missing database.
  if (rows->empty()) return std::optional<Dictation>{};
  return std::optional<Dictation>(std::move(rows->front()));
}

base::Result<void> Store::Clear() {
  auto ready = impl_->ready();
  if (!ready) return base::Fail(readError(ready.error()));
  if (*ready) {
    sqlite3* h = impl_->db.get();
    if (auto st = db::Exec(h, impl_->path, "DELETE FROM dictations"); !st) {
      return base::Fail(readError(st.error()));
    }
    // The old pages live on in the log until it is checkpointed; a daemon
    // reading at this moment may keep some of them there a little longer.
    sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  // The damaged databases moved aside hold dictations too.
  std::error_code ec;
  // For history.sqlite3 the prefix is "history.sqlite3.damaged-", so the live database does not
  // match it. This part runs even when no database could be opened because none exists.
  std::string prefix = impl_->path.filename().string() + ".damaged-";
  for (const auto& f : fs::directory_iterator(impl_->path.parent_path(), ec)) {
    if (f.path().filename().string().rfind(prefix, 0) == 0) fs::remove(f.path(), ec);
  }
  return base::Ok();
}

}  // namespace history
