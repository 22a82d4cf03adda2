#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "history/db.h"
#include "history/history.h"

namespace history {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The file exists, is a regular file and only its owner can read it: made so
// when new, tightened when someone left it looser. SQLite gives its -wal and
// -shm files the database's mode, but ones already there are tightened too.
base::Result<void> prepareFile(const fs::path& path) {
  if (auto st = base::MakeDirs(path.parent_path(), 0700); !st) return st;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path.string() + suffix;
    int flags = O_RDWR | O_CLOEXEC | (*suffix == '\0' ? O_CREAT : 0);
    int fd = ::open(p.c_str(), flags, 0600);
    if (fd < 0) {
      if (*suffix != '\0' && errno == ENOENT) continue;
      return base::Fail(base::Errorf("open {}: {}", p, errnoText(errno)));
    }
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = regular && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    if (!regular) return base::Fail(base::Errorf("open {}: not a regular file", p));
    if (err != 0) return base::Fail(base::Errorf("chmod {}: {}", p, errnoText(err)));
  }
  return base::Ok();
}

// path.damaged-YYYYMMDD-HHMMSS (with -N when that name is taken), its log
// beside it, so the old dictations can still be read by hand.
base::Result<fs::path> moveAside(const fs::path& path) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path to = path.string() + ".damaged-" + stamp;
  for (int i = 2; fs::exists(to); ++i)
    to = path.string() + ".damaged-" + stamp + "-" + std::to_string(i);
  if (::rename(path.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {}: {}", path.string(), errnoText(errno)));
  }
  std::string wal = path.string() + "-wal";
  if (::rename(wal.c_str(), (to.string() + "-wal").c_str()) != 0 && errno != ENOENT) {
    ::unlink(wal.c_str());
  }
  ::unlink((path.string() + "-shm").c_str());
  return to;
}

base::Result<void> checkWhole(sqlite3* db, const fs::path& path) {
  auto st = db::Prepare(db, path, "PRAGMA quick_check");
  if (!st) return base::Fail(st.error());
  int rc = sqlite3_step(st->get());
  if (rc != SQLITE_ROW) return base::Fail(db::Fail(db, path, "check", rc));
  std::string verdict = db::ColumnText(st->get(), 0);
  if (verdict != "ok") {
    return base::Fail(base::Error::Tagged(path.string() + ": check: " + verdict, db::ErrDamaged));
  }
  return base::Ok();
}

base::Result<db::Handle> openChecked(const fs::path& path) {
  if (auto st = prepareFile(path); !st) return base::Fail(st.error());
  auto h = db::Open(path);
  if (!h) return h;
  if (auto st = checkWhole(h->get(), path); !st) return base::Fail(st.error());
  if (auto st = db::CreateSchema(h->get(), path); !st) return base::Fail(st.error());
  return h;
}

// Opens the database, starting a new one in place of a damaged one.
base::Result<db::Handle> openOrRenew(const fs::path& path) {
  auto h = openChecked(path);
  if (h || !base::Is(h.error(), db::ErrDamaged)) return h;
  auto to = moveAside(path);
  if (!to) return base::Fail(to.error());
  base::Logf("history: {} is damaged ({}); moved it to {} and started a new one", path.string(),
             h.error().message(), to->string());
  return openChecked(path);
}

// The highest id this database has given: ids are never given twice, even
// after the newest rows were removed.
base::Result<int64_t> lastId(sqlite3* db, const fs::path& path) {
  auto st = db::Prepare(db, path,
                        "SELECT MAX(m) FROM (SELECT MAX(id) AS m FROM dictations UNION ALL "
                        "SELECT seq FROM sqlite_sequence WHERE name = 'dictations')");
  if (!st) return base::Fail(st.error());
  if (int rc = sqlite3_step(st->get()); rc != SQLITE_ROW) {
    return base::Fail(db::Fail(db, path, "read", rc));
  }
  return sqlite3_column_int64(st->get(), 0);
}

}  // namespace

namespace detail {

struct EntryState {
  int64_t id = 0;        // given at Begin, so a session can name its row at once
  bool written = false;  // its row is in the database
  int64_t startedMs = 0;
  Meta meta;
  std::string text;
  std::optional<std::string> before, after;
  Outcome outcome = Outcome::Unfinished;
  std::string cause;
  bool dirty = true;
  bool done = false;  // finished or its Entry is gone: dropped once written
};

struct Shared {
  fs::path path;
  Settings settings;
  WallClock now;
  std::chrono::milliseconds batch;
  db::Handle db;  // only the writer thread uses it once it runs; null after a failed renewal

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, EntryState> entries;  // guarded by mu
  uint64_t nextKey = 1;                    // guarded by mu
  int64_t nextId = 1;                      // guarded by mu
  bool dirty = false;                      // guarded by mu
  bool urgent = false;                     // guarded by mu: a start or finish waits
  bool stopping = false;                   // guarded by mu
  bool closed = false;                     // guarded by mu: calls are ignored
  bool writing = false;                    // guarded by mu: a batch is on its way to the disk
  std::condition_variable wrote;           // a batch was written (or the writer ended)
  std::atomic<uint64_t> commits{0};

  // Runs f on the entry under the lock and wakes the writer.
  template <typename F>
  void change(uint64_t key, bool isUrgent, F&& f) {
    std::lock_guard l(mu);
    if (closed) return;
    auto it = entries.find(key);
    if (it == entries.end()) return;
    f(it->second);
    it->second.dirty = true;
    dirty = true;
    urgent = urgent || isUrgent;
    cv.notify_one();
  }

  void run();
  bool write(std::vector<std::pair<uint64_t, EntryState>>& batch, bool retain);
  void markAllNew(std::vector<std::pair<uint64_t, EntryState>>& batch);
  std::string lastError;  // the writer's
  base::Result<void> writeTx(std::vector<std::pair<uint64_t, EntryState>>& batch, bool retain);
  base::Result<void> retainTx();
};

base::Result<void> Shared::retainTx() {
  int64_t cutoff = toMs(now()) - settings.days * 86'400'000;
  auto age = db::Prepare(db.get(), path, "DELETE FROM dictations WHERE started_ms < ?");
  if (!age) return base::Fail(age.error());
  sqlite3_bind_int64(age->get(), 1, cutoff);
  if (int rc = sqlite3_step(age->get()); rc != SQLITE_DONE) {
    return base::Fail(db::Fail(db.get(), path, "retain", rc));
  }
  auto count = db::Prepare(db.get(), path,
                           "DELETE FROM dictations WHERE id IN (SELECT id FROM dictations "
                           "ORDER BY started_ms DESC, id DESC LIMIT -1 OFFSET ?)");
  if (!count) return base::Fail(count.error());
  sqlite3_bind_int64(count->get(), 1, settings.max);
  if (int rc = sqlite3_step(count->get()); rc != SQLITE_DONE) {
    return base::Fail(db::Fail(db.get(), path, "retain", rc));
  }
  return base::Ok();
}

base::Result<void> Shared::writeTx(std::vector<std::pair<uint64_t, EntryState>>& batch,
                                   bool retain) {
  sqlite3* h = db.get();
  if (auto st = db::Exec(h, path, "BEGIN IMMEDIATE"); !st) return st;
  auto fail = [&](base::Error e) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return base::Fail(std::move(e));
  };
  auto insert = db::Prepare(h, path,
                            "INSERT OR REPLACE INTO dictations (id, started_ms, app, language, "
                            "mode, text, polish_before, polish_after, outcome, cause) "
                            "VALUES (?10, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!insert) return fail(insert.error());
  auto update = db::Prepare(h, path,
                            "UPDATE dictations SET text = ?5, polish_before = ?6, "
                            "polish_after = ?7, outcome = ?8, cause = ?9 WHERE id = ?10");
  if (!update) return fail(update.error());
  for (auto& [key, e] : batch) {
    // A row someone cleared (or retention removed) while the dictation went
    // on is written anew, under its own id.
    for (sqlite3_stmt* st : {update->get(), insert->get()}) {
      if (st == update->get() && !e.written) continue;
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, e.startedMs);
      db::BindText(st, 2, e.meta.app);
      db::BindText(st, 3, e.meta.language);
      db::BindText(st, 4, e.meta.mode);
      db::BindText(st, 5, e.text);
      for (int i : {6, 7}) {
        const auto& v = i == 6 ? e.before : e.after;
        if (v) {
          db::BindText(st, i, *v);
        } else {
          sqlite3_bind_null(st, i);
        }
      }
      db::BindText(st, 8, OutcomeWord(e.outcome));
      db::BindText(st, 9, e.cause);
      sqlite3_bind_int64(st, 10, e.id);
      if (int rc = sqlite3_step(st); rc != SQLITE_DONE) return fail(db::Fail(h, path, "write", rc));
      if (st == update->get() && sqlite3_changes(h) > 0) break;
      if (st == insert->get()) e.written = true;
    }
  }
  if (retain) {
    if (auto st = retainTx(); !st) return fail(st.error());
  }
  if (auto st = db::Exec(h, path, "COMMIT"); !st) return fail(st.error());
  commits.fetch_add(1, std::memory_order_relaxed);
  return base::Ok();
}

// One transaction for the batch; on a damaged database, once more in a new
// one. False when it could not be written (the batch stays pending).
bool Shared::write(std::vector<std::pair<uint64_t, EntryState>>& batch, bool retain) {
  base::Result<void> st;
  if (!db) {
    // A new database could not be started last time; try again.
    auto h = openOrRenew(path);
    if (!h) {
      st = base::Fail(h.error());
    } else {
      db = std::move(*h);
      markAllNew(batch);
    }
  }
  if (st) st = writeTx(batch, retain);
  if (!st && base::Is(st.error(), db::ErrDamaged)) {
    db.reset();
    auto to = moveAside(path);
    if (to) {
      base::Logf("history: {} is damaged ({}); moved it to {} and started a new one", path.string(),
                 st.error().message(), to->string());
      auto h = openChecked(path);
      if (h) {
        db = std::move(*h);
        markAllNew(batch);
        st = writeTx(batch, retain);
      } else {
        db.reset();
        st = base::Fail(h.error());
      }
    } else {
      st = base::Fail(to.error());
    }
  }
  if (!st) {
    // A disk that keeps failing is told once, not at every retry.
    if (st.error().message() != lastError) base::Logf("history: {}", st.error().message());
    lastError = st.error().message();
    return false;
  }
  lastError.clear();
  return true;
}

void Shared::markAllNew(std::vector<std::pair<uint64_t, EntryState>>& batch) {
  // Every row of the old file is gone: the live entries are written anew.
  std::lock_guard l(mu);
  for (auto& [key, e] : entries) {
    e.written = false;
    e.dirty = true;
    dirty = true;
  }
  for (auto& [key, e] : batch) e.written = false;
}

void Shared::run() {
  std::unique_lock l(mu);
  auto last = steady_clock::now() - batch;
  auto retryAt = steady_clock::time_point::min();
  while (true) {
    cv.wait(l, [&] { return stopping || dirty; });
    if (!stopping) {
      // Text waits for the next batch; a start or a finish does not, but a
      // failing disk is not asked again at once.
      auto due = std::max(urgent ? last : last + batch, retryAt);
      cv.wait_until(l, due, [&] { return stopping || (urgent && steady_clock::now() >= retryAt); });
    }
    if (!dirty) {
      if (stopping) break;
      continue;
    }
    std::vector<std::pair<uint64_t, EntryState>> pending;
    bool retain = false;
    for (auto& [key, e] : entries) {
      if (!e.dirty) continue;
      retain = retain || !e.written;
      pending.emplace_back(key, e);
      e.dirty = false;
    }
    dirty = false;
    urgent = false;
    bool last_round = stopping;
    writing = true;
    l.unlock();
    bool ok = write(pending, retain);
    l.lock();
    writing = false;
    wrote.notify_all();
    last = steady_clock::now();
    for (auto& [key, written] : pending) {
      auto it = entries.find(key);
      if (it == entries.end()) continue;
      if (!ok) {
        it->second.dirty = true;
        dirty = true;
        continue;
      }
      it->second.written = written.written;
      if (it->second.done && !it->second.dirty) entries.erase(it);
    }
    if (!ok) retryAt = last + std::max(batch, std::chrono::milliseconds(1000));
    if (last_round) {
      // One more try for what changed while writing; what still fails is
      // lost with the process.
      if (ok && dirty) continue;
      break;
    }
  }
  closed = true;
  wrote.notify_all();
}

}  // namespace detail

void Entry::release() noexcept {
  if (!shared_) return;
  {
    std::lock_guard l(shared_->mu);
    auto it = shared_->entries.find(key_);
    if (it != shared_->entries.end()) {
      // What is still to be written is written first; the writer drops it then.
      if (it->second.dirty) {
        it->second.done = true;
      } else {
        shared_->entries.erase(it);
      }
    }
  }
  shared_.reset();
}

Entry::~Entry() { release(); }

Entry& Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    release();
    shared_ = std::move(o.shared_);
    key_ = o.key_;
    id_ = o.id_;
  }
  return *this;
}

void Entry::Append(std::string_view text) {
  if (!shared_ || text.empty()) return;
  shared_->change(key_, false, [&](detail::EntryState& e) { e.text.append(text); });
}

void Entry::Backspace(int n) {
  if (!shared_ || n <= 0) return;
  shared_->change(key_, false, [&](detail::EntryState& e) {
    for (int i = 0; i < n && !e.text.empty(); ++i) {
      e.text.resize(e.text.size() - base::utf8::DecodeLast(e.text).second);
    }
  });
}

void Entry::Polished(std::string before, std::string after) {
  if (!shared_) return;
  shared_->change(key_, false, [&](detail::EntryState& e) {
    e.before = std::move(before);
    e.after = std::move(after);
  });
}

void Entry::Finish(Outcome outcome, std::string cause) {
  if (!shared_) return;
  shared_->change(key_, true, [&](detail::EntryState& e) {
    e.outcome = outcome;
    e.cause = std::move(cause);
    e.done = true;
  });
}

base::Result<std::unique_ptr<Recorder>> Recorder::Create(const fs::path& path,
                                                         const Settings& settings,
                                                         Options options) {
  if (!settings.enabled) return std::unique_ptr<Recorder>(new Recorder(nullptr));
  auto shared = std::make_shared<detail::Shared>();
  shared->path = path;
  shared->settings = settings;
  shared->now =
      options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); };
  shared->batch = options.batch;
  auto h = openOrRenew(path);
  if (!h) return base::Fail(base::Wrap("history", h.error()));
  shared->db = std::move(*h);
  if (auto st = db::Exec(shared->db.get(), path, "BEGIN IMMEDIATE"); !st) {
    return base::Fail(base::Wrap("history", st.error()));
  }
  auto retained = shared->retainTx();
  auto committed = retained ? db::Exec(shared->db.get(), path, "COMMIT") : base::Result<void>();
  if (!retained || !committed) {
    sqlite3_exec(shared->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return base::Fail(base::Wrap("history", !retained ? retained.error() : committed.error()));
  }
  auto last = lastId(shared->db.get(), path);
  if (!last) return base::Fail(base::Wrap("history", last.error()));
  shared->nextId = *last + 1;
  return std::unique_ptr<Recorder>(new Recorder(std::move(shared)));
}

Recorder::Recorder(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {
  if (shared_) writer_ = std::thread([s = shared_] { s->run(); });
}

Recorder::~Recorder() {
  if (!shared_) return;
  {
    std::lock_guard l(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_one();
  }
  writer_.join();
  shared_->db.reset();
}

Entry Recorder::Begin(Meta meta) {
  if (!shared_) return {};
  std::lock_guard l(shared_->mu);
  if (shared_->closed) return {};
  uint64_t key = shared_->nextKey++;
  detail::EntryState& e = shared_->entries[key];
  e.id = shared_->nextId++;
  e.startedMs = toMs(shared_->now());
  e.meta = std::move(meta);
  shared_->dirty = true;
  shared_->urgent = true;
  shared_->cv.notify_one();
  return Entry(shared_, key, e.id);
}

bool Recorder::Flush(std::chrono::milliseconds timeout) {
  if (!shared_) return true;
  std::unique_lock l(shared_->mu);
  if (shared_->dirty) {
    shared_->urgent = true;
    shared_->cv.notify_one();
  }
  return shared_->wrote.wait_for(l, timeout, [&] {
    return !shared_->writing && (!shared_->dirty || shared_->closed);
  }) && !shared_->dirty;
}

uint64_t Recorder::Commits() const {
  return shared_ ? shared_->commits.load(std::memory_order_relaxed) : 0;
}

}  // namespace history
