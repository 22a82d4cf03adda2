/*
 * Checks the file helpers against a real file system, with a fresh folder under /tmp for each
 * FileTest case. The tests compare whole error messages where they can, so the wording is part of
 * what they hold fixed. Folder listings show that saves leave no temporary file, and a child
 * process killed in the middle of saving shows that the target stays whole. Umask and environment
 * variables belong to the whole process, so tests that change them put them back.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened comes back as an empty string, not as a failure.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. A
  // failed stat leaves zeros, so a missing path has mode 0.
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  // umask has no way to read without setting; it returns the previous mask, which the destructor
  // restores.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal pointer, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/kelo-file-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const char* name, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // Only the names a test made: no temporary file is ever left behind.
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    // Names starting with a dot are listed too, so a leftover .kelo-tmp file would show up.
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // The iterator gives no particular order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileTakesOnlyBoundedRegularFiles) {
  fs::path fifo = dir_ / "fifo";
  // Nothing ever opens this for writing, so a blocking open in ReadFile would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path ten = write("ten", "0123456789");
  // The limit is inclusive: ten bytes pass with max 10 and fail with 9, and an empty file passes
  // with 0. /dev/zero gets a large limit, so the refusal comes from its kind and not its size.
  struct Case {
    fs::path path;
    size_t max;
    std::optional<std::string> content;  // or the error's text
    std::string err;
  } cases[] = {
      {ten, 10, "0123456789", ""},
      {write("empty", ""), 0, "", ""},
      {ten, 9, std::nullopt, "read " + ten.string() + ": file is larger than 9 bytes"},
      {dir_ / "missing", 10, std::nullopt,
       "read " + (dir_ / "missing").string() + ": No such file or directory"},
      {dir_, 10, std::nullopt, "read " + dir_.string() + ": Is a directory"},
      {"/dev/zero", size_t{64} << 20, std::nullopt, "read /dev/zero: not a regular file"},
      {fifo, 10, std::nullopt, "read " + fifo.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, c.max);
    if (c.content) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  auto missing = ReadFile(dir_ / "missing", 1);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // A folder fails with the same "read PATH" form, so this shows that Is looks at the cause and
  // not the wording.
  EXPECT_FALSE(Is(ReadFile(dir_, 1).error(), ErrNotExist));
}

TEST_F(FileTest, FormatSize) {
  EXPECT_EQ(FormatSize(size_t{16} << 20), "16 MB");
  EXPECT_EQ(FormatSize(1000), "1000 bytes");
  EXPECT_EQ(FormatSize((size_t{1} << 20) + 1), "1048577 bytes");
}

TEST_F(FileTest, MakeDirsGivesEveryNewFolderItsModeWhateverTheUmask) {
  // 077 is the telling mask: mkdir alone would turn 0755 into 0700. 002 and 0 take nothing from
  // 0755.
  for (mode_t mask : {mode_t{002}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    Umask um(mask);
    fs::path existing = dir_ / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0700);
    fs::path deep = existing / "a" / "b" / "c";
    ASSERT_TRUE(MakeDirs(deep, 0755));
    EXPECT_EQ(modeOf(existing), 0700u) << "an existing folder keeps its mode";
    for (const fs::path& p : {existing / "a", existing / "a" / "b", deep}) {
      EXPECT_EQ(modeOf(p), 0755u) << p;
    }
    // Asks for another mode on purpose, to show that a second call does not change folders already
    // made.
    ASSERT_TRUE(MakeDirs(deep, 0700)) << "existing is fine";
    EXPECT_EQ(modeOf(deep), 0755u);
    // Cleared so that the next mask starts with folders that do not exist yet.
    fs::remove_all(existing);
  }
  fs::path file = write("file", "x");
  // The walk stops at the file itself, so the message names it and not "sub".
  auto st = MakeDirs(file / "sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + file.string() + ": Not a directory");
}

TEST_F(FileTest, AtomicWritesReplaceWholeWithTheModeAskedFor) {
  // Would cut 0644 down to 0600 if the save let the umask apply.
  Umask um(077);
  fs::path target = dir_ / "f.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first", 0644));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(modeOf(target), 0644u);
  // The new mode arrives with the new file; nothing is carried over from the one replaced.
  ASSERT_TRUE(WriteFileAtomic(target, "second", 0600));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"f.json"});

  auto st = WriteFileAtomic(dir_ / "no" / "f.json", "x", 0644);
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(st.error().message().rfind("write " + (dir_ / "no" / "f.json").string() + ": ", 0), 0u)
      << st.error().message();
}

TEST_F(FileTest, CommitNewNeverReplacesAndAnUncommittedFileVanishes) {
  write("a", "old");
  {
    auto f = AtomicFile::Create(dir_, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("new"));
    // A taken name is a successful result holding false, hence the two checks: first that there is
    // a result, then its value.
    auto took = f->CommitNew(dir_ / "a");
    ASSERT_TRUE(took);
    EXPECT_FALSE(*took);
    EXPECT_EQ(slurp(dir_ / "a"), "old");
    // The same object tries again under another name, though its descriptor was closed by the
    // first attempt.
    took = f->CommitNew(dir_ / "b");
    ASSERT_TRUE(took);
    EXPECT_TRUE(*took);
    // Here the result itself is an error, unlike the false above.
    EXPECT_FALSE(f->CommitNew(dir_ / "c")) << "committed once only";
  }
  EXPECT_EQ(slurp(dir_ / "b"), "new");
  {
    auto f = AtomicFile::Create(dir_, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("dropped"));
  }
  // The refused "c" was never made, and the file dropped without a commit took its temporary name
  // with it.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FileTest, KillDuringSavesLeavesTheOldFileOrTheNewOneWhole) {
  fs::path target = write("doc", "old");
  // 8 MiB keeps each save busy long enough for the kill to have a good chance of landing inside
  // one.
  const std::string big(8 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test program.
      for (;;) (void)WriteFileAtomic(target, big, 0644);
    }
    // Waits 20, 50, 80, 110 and 140 ms, so the kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 30 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Read only after the child is reaped, so nothing is still writing. Temporary files are not
    // checked: SIGKILL runs no destructors, and TearDown clears what is left.
    std::string got = slurp(target);
    EXPECT_TRUE(got == "old" || got == big) << "partial file of " << got.size() << " bytes";
  }
}

TEST(SettingsDir, FromXDGOrHome) {
  struct Case {
    const char* xdg;
    const char* home;
    // Empty when SettingsDir has to fail.
    std::optional<std::string> want;
  } cases[] = {
      {"/x/conf", "/h", "/x/conf/kelo"},    {nullptr, "/h", "/h/.config/kelo"},
      {"", "/h", "/h/.config/kelo"},        {"relative", "/h", "/h/.config/kelo"},
      {"/x/conf", nullptr, "/x/conf/kelo"}, {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  // Copied into strings, because the pointers from getenv may not survive the setenv calls below.
  std::optional<std::string> oldHome, oldXDG;
  if (const char* h = std::getenv("HOME")) oldHome = h;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXDG = x;
  // Null removes the variable while "" sets it empty, two cases the table tells apart.
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto got = SettingsDir();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->string(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "no settings folder: neither $XDG_CONFIG_HOME nor $HOME is set");
    }
  }
  set("HOME", oldHome ? oldHome->c_str() : nullptr);
  set("XDG_CONFIG_HOME", oldXDG ? oldXDG->c_str() : nullptr);
}

}  // namespace
}  // namespace base
