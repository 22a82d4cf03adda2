// The recorder and the store over the real SQLite library and real files.
#include "history/history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/process.h"

namespace history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

// The same factor retainTx multiplies settings.days by (24 * 60 * 60 * 1000), so a start moved by
// kDayMs is exactly one day old to retention.
constexpr int64_t kDayMs = 86'400'000;

// Gives each test its own temporary folder and a clock it can move. The recorder and the readers
// share nothing but the file at path_, so what list() returns has really been committed.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelo-history-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The folders data and kelo do not exist yet: Create has to make them, and a disabled recorder
    // must leave them absent.
    path_ = dir_ / "data" / "kelo" / "history.sqlite3";
  }
  void TearDown() override { testsupport::RemoveTree(dir_); }

  // A recorder on the fake clock; batch long enough that only a start, a
  // finish or the end writes, unless a test asks for less.
  std::unique_ptr<Recorder> open(Settings s = {}, std::chrono::milliseconds batch = 1h) {
    Recorder::Options o;
    // The clock reads now_ through this, so a recorder opened here must be gone before the fixture
    // is.
    o.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_.load()));
    };
    o.batch = batch;
    auto r = Recorder::Create(path_, s, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  std::vector<Dictation> list(int64_t n = 100, std::string_view search = "") {
    auto store = Store::Open(path_);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return {};
    auto rows = (*store)->List(n, search);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<Dictation>{};
  }

  size_t rowCount() { return list().size(); }

  // Matches on the name alone, so a log moved aside with its database would count as a second
  // file. The parent folder must exist, or the iterator throws.
  std::vector<fs::path> damagedFiles() {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(path_.parent_path())) {
      if (f.path().filename().string().find(".damaged-") != std::string::npos) {
        out.push_back(f.path());
      }
    }
    return out;
  }

  fs::path dir_, path_;
  // Atomic because the writer thread reads the clock in retainTx while a test moves it.
  std::atomic<int64_t> now_{1'700'000'000'000};
};

// Gives 0 when stat fails, so a missing file can never pass for one with mode 0600 or 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(HistoryTest, TheRowIsWrittenAtTheStartAndTextInBatches) {
  auto rec = open();
  Entry e = rec->Begin({"firefox", "en", "normal"});
  // Begin marks the work urgent, so the first commit comes at once although the batch is an hour
  // long.
  ASSERT_EQ(Eventually<uint64_t>([&] { return rec->Commits(); }, 1), 1u);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].app, "firefox");
  EXPECT_EQ(rows[0].outcome, Outcome::Unfinished);

  std::string want;
  for (int i = 0; i < 1000; ++i) {
    e.Append("wörd ");
    want += "wörd ";
  }
  e.Backspace(4);  // code points, not bytes: " ", "d", "r", "ö"
  // The ö takes two bytes in UTF-8, so four code points are five bytes here: 6000 bytes become
  // 5995 and the text ends in "w".
  want.resize(want.size() - 5);
  e.Polished(want, "Polished.");
  e.Finish(Outcome::Failed, "inject: target closed");
  // A thousand appends and the finish go in one transaction.
  ASSERT_EQ(Eventually<uint64_t>([&] { return rec->Commits(); }, 2), 2u);
  rows = list();
  ASSERT_EQ(rows.size(), 1u);
  // Compared with == inside EXPECT_TRUE so that a failure prints the last 20 bytes instead of two
  // texts of six thousand.
  EXPECT_TRUE(rows[0].text == want) << rows[0].text.substr(rows[0].text.size() - 20);
  EXPECT_TRUE(rows[0].polishBefore == want);
  EXPECT_EQ(rows[0].polishAfter, "Polished.");
  EXPECT_EQ(rows[0].outcome, Outcome::Failed);
  EXPECT_EQ(rows[0].cause, "inject: target closed");
  EXPECT_EQ(rows[0].language, "en");
  EXPECT_EQ(rows[0].mode, "normal");
  EXPECT_EQ(rows[0].started,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(now_)));
  // Calls after the finish change nothing.
  e.Append("late");
  // Joining the writer forces out anything still pending. A finished entry leaves the map once it
  // is written, so change finds no key for the late text and drops it.
  rec.reset();
  EXPECT_TRUE(list()[0].text == want);
}

// A process ending by a signal runs no destructor: Flush writes the batch
// that would otherwise wait for its turn.
TEST_F(HistoryTest, FlushWritesThePendingBatchNow) {
  auto rec = open();
  Entry e = rec->Begin({"firefox", "en", "normal"});
  ASSERT_EQ(Eventually<uint64_t>([&] { return rec->Commits(); }, 1), 1u);
  e.Append("still in the batch");
  // Append is not urgent and would wait out the hour. Flush makes it urgent and returns as soon as
  // nothing is dirty or being written; the 30 seconds are a limit, not a delay.
  ASSERT_TRUE(rec->Flush(30s));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "still in the batch");
  EXPECT_EQ(rows[0].outcome, Outcome::Unfinished);
  // Nothing pending: at once.
  EXPECT_TRUE(rec->Flush(30s));
  // One commit for the start and one for the flushed text: with nothing dirty, the second Flush
  // does not wake the writer.
  EXPECT_EQ(rec->Commits(), 2u);
}

TEST_F(HistoryTest, ARecorderDestroyedWithoutFinishKeepsWhatWasSaid) {
  {
    // Declared before the entries and so destroyed after them: they are released first, and the
    // recorder's destructor then writes what they left dirty.
    auto rec = open();
    Entry e = rec->Begin({"kate", "de", "legal"});
    e.Append("noch nicht geschrieben");
    Entry second = rec->Begin({"xterm", "en", "normal"});
    second.Append("the entry goes first");
    // The move assignment releases the old entry. If its text is still dirty it is only marked
    // done, and the writer drops it after writing it.
    second = Entry();  // an entry released before the recorder
  }
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  // The fake clock did not move, so both rows have the same start time and started_ms alone cannot
  // give this order.
  EXPECT_EQ(rows[0].text, "the entry goes first");
  EXPECT_EQ(rows[1].text, "noch nicht geschrieben");
  EXPECT_EQ(rows[1].outcome, Outcome::Unfinished);
  // An entry that outlives its recorder is harmless.
  Entry orphan;
  {
    auto rec = open();
    // The entry shares ownership of Shared, so that outlives the recorder. The writer set closed
    // when it ended, which makes change return without touching anything; the row itself was
    // written on the way out.
    orphan = rec->Begin({"a", "en", "normal"});
  }
  orphan.Append("nowhere");
  orphan.Finish(Outcome::Delivered);
  EXPECT_EQ(rowCount(), 3u);
}

// A daemon killed mid-dictation: what was written stays, and the next
// daemon opens the file without calling it damaged.
TEST_F(HistoryTest, AKilledWriterLeavesWhatItWrote) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forks before this test has a recorder, because fork copies only the calling thread: the child
  // must start its own writer.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    auto rec = Recorder::Create(path_, {}, {.now = {}, .batch = 10ms});
    if (!rec) _exit(2);
    Entry e = (*rec)->Begin({"firefox", "en", "normal"});
    e.Append("said before the kill");
    // Polls for about five seconds at least. The child reads through a separate connection, so it
    // sees its text only once the writer has committed it.
    for (int i = 0; i < 500; ++i) {
      auto store = Store::Open(path_);
      auto rows = store ? (*store)->List(1) : base::Result<std::vector<Dictation>>{};
      if (rows && !rows->empty() && rows->front().text == "said before the kill") {
        (void)!write(ready[1], "x", 1);
        // Keeps the recorder and its unfinished entry alive until the SIGKILL, so that no
        // destructor gets to write or close anything.
        pause();
      }
      usleep(10'000);
    }
    // Leaves without unwinding: returning from here would run the fixture's TearDown in the child
    // and remove the folder the parent still uses.
    _exit(3);
  }
  // Without this the parent would itself hold the pipe open, and read would block forever if the
  // child exited without writing. Now it returns 0.
  close(ready[1]);
  char c = 0;
  ssize_t n = read(ready[0], &c, 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked only after the kill and the waitpid, so a failure leaves no child behind.
  ASSERT_EQ(n, 1) << "the child never saw its text written";

  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "said before the kill");
  EXPECT_EQ(rows[0].outcome, Outcome::Unfinished);
  auto rec = open();
  EXPECT_TRUE(damagedFiles().empty());
  rec->Begin({"next", "en", "normal"}).Finish(Outcome::Delivered);
  rec.reset();
  EXPECT_EQ(rowCount(), 2u);
}

TEST_F(HistoryTest, RetentionKeepsTheNewestWithinDaysAndCount) {
  struct Case {
    const char* name;
    Settings settings;
    std::vector<int64_t> startDays;  // one dictation each, oldest first
    int64_t reopenDay;
    std::vector<int64_t> keptDays;  // newest first
  };
  // For "by both", reopening on day 35 with 10 days puts the cutoff at day 25: day 0 goes by age,
  // then the count of 2 drops day 30 and leaves 32 and 31.
  const Case cases[] = {
      {"by count", {true, 30, 3}, {0, 1, 2, 3, 4}, 4, {4, 3, 2}},
      {"by age", {true, 30, 5000}, {0, 20, 40}, 45, {40, 20}},
      {"by both", {true, 10, 2}, {0, 30, 31, 32}, 35, {32, 31}},
      {"nothing old enough", {true, 30, 5000}, {0, 1}, 2, {1, 0}},
  };
  const int64_t base = now_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    {
      // Limits far beyond the cases, so that the writer's own retention removes nothing while the
      // rows are being made.
      auto rec = open({true, 100000, 100000});
      for (int64_t d : c.startDays) {
        now_ = base + d * kDayMs;
        // The day serves as the app name, so the rows that are kept can be read back as numbers
        // below.
        rec->Begin({std::to_string(d), "en", "normal"}).Finish(Outcome::Delivered);
      }
    }
    now_ = base + c.reopenDay * kDayMs;
    // Create applies retention itself before the writer starts, so opening and closing is enough;
    // no new dictation is needed.
    open(c.settings).reset();
    std::vector<int64_t> kept;
    for (const auto& r : list()) kept.push_back(std::stoll(r.app));
    EXPECT_EQ(kept, c.keptDays);
  }
  now_ = base;
}

TEST_F(HistoryTest, ANewDictationRemovesTheOldestBeyondTheCount) {
  auto rec = open({true, 30, 2});
  for (const char* app : {"one", "two", "three"}) {
    now_ += 1000;
    // A batch with an unwritten entry runs retainTx before its commit, so the row for "three" and
    // the removal of "one" go in the same transaction.
    rec->Begin({app, "en", "normal"}).Finish(Outcome::Delivered);
  }
  rec.reset();
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].app, "three");
  EXPECT_EQ(rows[1].app, "two");
}

TEST_F(HistoryTest, HistoryOffCreatesNothing) {
  auto rec = open({false, 30, 5000});
  // A disabled recorder is a real object without shared state or thread; callers need no null
  // check, and Begin gives them an empty Entry.
  ASSERT_NE(rec, nullptr);
  Entry e = rec->Begin({"firefox", "en", "normal"});
  e.Append("secret");
  e.Finish(Outcome::Delivered);
  rec.reset();
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  // Nor does reading a history that does not exist.
  EXPECT_TRUE(list().empty());
  auto store = Store::Open(path_);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->Clear());
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(HistoryTest, TheFolderAndFilesAreTheOwnersAlone) {
  // With no umask in the way, the modes below come from the code and not from the environment. The
  // mask belongs to the whole process, so it is put back afterwards.
  mode_t old = umask(0);
  {
    auto rec = open();
    rec->Begin({"a", "en", "normal"}).Finish(Outcome::Delivered);
    ASSERT_EQ(Eventually<uint64_t>([&] { return rec->Commits(); }, 1), 1u);
    EXPECT_EQ(modeOf(path_.parent_path()), 0700u);
    EXPECT_EQ(modeOf(path_), 0600u);
    // Checked while the recorder is open, since SQLite normally deletes the log when the last
    // connection closes.
    EXPECT_EQ(modeOf(path_.string() + "-wal"), 0600u);
  }
  umask(old);
  // Someone loosened them: the next start tightens the database and its log.
  fs::permissions(path_, fs::perms(0644));
  // The clean close took the log away, so an empty one is made to be loosened. SQLite finds
  // nothing to replay in it, and the row survives.
  std::ofstream(path_.string() + "-wal").close();
  fs::permissions(path_.string() + "-wal", fs::perms(0666));
  open().reset();
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(rowCount(), 1u);

  // A folder where the file should be is a clear error.
  fs::remove(path_);
  fs::create_directory(path_);
  // prepareFile already fails to open a directory for writing, before SQLite sees it. That is not
  // damage, so nothing is moved aside.
  auto r = Recorder::Create(path_, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(path_.string()), std::string::npos) << r.error().message();
}

std::string realDatabase(const fs::path& dir) {
  // Enough rows for several pages, so that cutting it loses some.
  fs::path p = dir / "donor" / "history.sqlite3";
  {
    // The inner scope closes the recorder before the file is read: the last close moves the log's
    // contents into the database, so that one file holds all the rows. Their text alone is 200 *
    // 300 = 60,000 bytes.
    auto rec = Recorder::Create(p, {true, 100000, 100000});
    if (!rec) return "";
    for (int i = 0; i < 200; ++i) {
      Entry e = (*rec)->Begin({"app", "en", "normal"});
      e.Append(std::string(300, static_cast<char>('a' + i % 26)));
      e.Finish(Outcome::Delivered);
    }
  }
  return testsupport::ReadFile(p.string());
}

TEST_F(HistoryTest, ADamagedFileIsMovedAsideAndANewOneStarted) {
  std::string real = realDatabase(dir_);
  ASSERT_GT(real.size(), 16384u);
  // The header of a page of rows in the middle of the file.
  std::string broken_page = real;
  // Rounds down to the start of a 4096-byte page: a file of 81,920 bytes has 20 pages, so page is
  // 10 * 4096 = 40,960.
  size_t page = (real.size() / 4096 / 2) * 4096;
  for (size_t i = page; i < page + 64; ++i) broken_page[i] = '\x5a';
  const std::pair<const char*, std::string> cases[] = {
      {"not a database", std::string(8192, '\x7f')},
      {"cut in half", real.substr(0, real.size() / 2)},
      {"cut inside its header", real.substr(0, 50)},
      {"a page overwritten", broken_page},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Clears the last case's database, log and moved file, so that exactly one damaged file is
    // expected each time.
    fs::remove_all(path_.parent_path());
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << content;

    // Reading it is a clear error, not a crash.
    auto store = Store::Open(path_);
    // Damage may show when opening, when listing, or as missing rows. What must not happen is that
    // all 200 come back as if the file were whole.
    if (store) {
      auto rows = (*store)->List(500);
      if (rows) {
        EXPECT_LT(rows->size(), 200u);
      }
    }
    // Closes the reader first, so no other connection holds the file while the recorder moves it
    // aside.
    store = {};

    auto rec = open();
    ASSERT_NE(rec, nullptr);
    auto moved = damagedFiles();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(testsupport::ReadFile(moved[0].string()), content)
        << "the old file is kept as it was";
    rec->Begin({"fresh", "en", "normal"}).Finish(Outcome::Delivered);
    rec.reset();
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app, "fresh");
  }
}

TEST_F(HistoryTest, SearchMatchesItsTextLiterally) {
  const char* texts[] = {
      "50% off",
      "5000 off",
      R"(it's "quoted")",
      "a_b",
      "axb",
      R"(back\slash)",
      "Robert'); DROP TABLE dictations;--",
      "Ünïcode straße",
  };
  {
    auto rec = open();
    for (const char* t : texts) {
      now_ += 1000;
      Entry e = rec->Begin({"app", "en", "normal"});
      e.Append(t);
      e.Finish(Outcome::Delivered);
    }
    // The clock is not advanced for this one, so it shares its start time with the last of the
    // texts and must still be listed as the newest below.
    Entry p = rec->Begin({"app", "en", "normal"});
    p.Append("plain words");
    p.Polished("plain words", "Polished wording.");
    p.Finish(Outcome::Delivered);
  }
  // As LIKE wildcards, "0%" would also find "5000 off" and "a_b" would find "axb". "wording"
  // occurs only in the polished text, yet the row is recognised by its typed text.
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"%", {"50% off"}},
      {"0%", {"50% off"}},
      {"_", {"a_b"}},
      {"a_b", {"a_b"}},
      {"'", {R"(it's "quoted")", "Robert'); DROP TABLE dictations;--"}},
      {R"("quoted")", {R"(it's "quoted")"}},
      {R"(\)", {R"(back\slash)"}},
      {"DROP TABLE", {"Robert'); DROP TABLE dictations;--"}},
      {"OFF", {"50% off", "5000 off"}},
      {"straße", {"Ünïcode straße"}},
      {"wording", {"plain words"}},
      {"absent", {}},
  };
  for (const auto& [search, want] : cases) {
    SCOPED_TRACE(search);
    std::set<std::string> got;
    for (const auto& r : list(100, search)) got.insert(r.text);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(rowCount(), std::size(texts) + 1);  // the table survived
  auto newest = list(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].text, "plain words");
  EXPECT_EQ(newest[1].text, "Ünïcode straße");
}

TEST_F(HistoryTest, GetAndClear) {
  {
    auto rec = open();
    Entry e = rec->Begin({"app", "en", "normal"});
    e.Append("to be cleared");
    e.Finish(Outcome::CancelledByDrift);
  }
  auto store = Store::Open(path_);
  ASSERT_TRUE(store);
  auto rows = (*store)->List(1);
  ASSERT_TRUE(rows && rows->size() == 1);
  auto got = (*store)->Get(rows->front().id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->outcome, Outcome::CancelledByDrift);
  // The file holds a single row, so the next id is unknown. That is a success holding nullopt, not
  // an error.
  auto none = (*store)->Get(rows->front().id + 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::ofstream(path_.string() + ".damaged-20240101-000000") << "old";
  ASSERT_TRUE((*store)->Clear());
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(damagedFiles().empty());
  store = {};
  // Nothing of the text is left in the files.
  for (const auto& f : fs::directory_iterator(path_.parent_path())) {
    // Searches the raw bytes, because a deleted row that list() no longer shows could still sit in
    // a free page or in the log.
    EXPECT_EQ(testsupport::ReadFile(f.path().string()).find("to be cleared"), std::string::npos)
        << f.path();
  }
}

// A session names its row before the writer has written it, and that name
// holds: through a clear while it goes on, and across restarts.
TEST_F(HistoryTest, AnEntryNamesItsRowAtOnceAndForGood) {
  int64_t first = 0, second = 0;
  {
    auto rec = open();
    Entry a = rec->Begin({"app", "en", "normal"});
    first = a.ID();
    EXPECT_GT(first, 0);
    a.Finish(Outcome::Delivered);
    Entry b = rec->Begin({"app", "en", "normal"});
    second = b.ID();
    EXPECT_GT(second, first);
    // Both rows must be in the file before the clear; a row first written after it would survive
    // and spoil the count of one.
    ASSERT_EQ(Eventually<size_t>([&] { return rowCount(); }, 2), 2u);
    {
      auto store = Store::Open(path_);
      ASSERT_TRUE(store && (*store)->Clear());
    }
    // The row is gone, so the writer's UPDATE changes nothing and it falls through to the INSERT
    // under the same id. The finished first entry has left the map and does not come back.
    b.Append("said after the clear");
    b.Finish(Outcome::Delivered);
  }
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, second);
  EXPECT_EQ(rows[0].text, "said after the clear");
  EXPECT_TRUE(Entry().ID() == 0);
  // The cleared ids are not given again.
  auto rec = open();
  // lastId also reads sqlite_sequence, so numbering goes on from the highest id ever given and not
  // just from the rows that are left.
  EXPECT_GT(rec->Begin({"app", "en", "normal"}).ID(), second);
}

// Readers list and search while a writer types into several dictations; no
// read fails with "database is locked", and nothing is lost.
TEST_F(HistoryTest, ReadersWhileTheRecorderWrites) {
  auto rec = open({}, 1ms);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // r is captured by value because the loop changes it while the threads run. Each reader opens
    // its own Store and so has its own connection.
    readers.emplace_back([&, r] {
      auto store = Store::Open(path_);
      ASSERT_TRUE(store);
      while (!done) {
        auto rows = (*store)->List(20, r == 0 ? "" : "word");
        ASSERT_TRUE(rows) << rows.error().message();
        ++reads;
      }
    });
  }
  std::thread typist([&] {
    for (int d = 0; d < 20; ++d) {
      Entry e = rec->Begin({"app", "en", "normal"});
      for (int w = 0; w < 50; ++w) e.Append("word ");
      e.Finish(Outcome::Delivered);
    }
  });
  // The typist uses rec, so it must end before the recorder is destroyed; the reset then writes
  // the rest while the readers go on.
  typist.join();
  rec.reset();
  // Holds the readers until they have read more than ten times, however quickly the typing ended.
  Eventually<bool>([&] { return reads > 10; }, true);
  done = true;
  for (auto& t : readers) t.join();
  auto rows = list();
  ASSERT_EQ(rows.size(), 20u);
  // Fifty appends of the five bytes of "word " make 250, so a lost or doubled append would show.
  for (const auto& r : rows) EXPECT_EQ(r.text.size(), 250u);
}

}  // namespace
}  // namespace history
