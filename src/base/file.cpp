/*
 * Reads files within a limit and saves them through a temporary file that is renamed into place. A
 * save runs Create, Write as often as needed, then Commit or CommitNew, which both go through
 * finish to flush and close before the name appears. Two members carry the state: fd_ is open
 * until finish, and tmp_ is set until the file has its final name. Failures become errors that
 * name the operation and the path, with the system's reason as cause.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace base {

namespace fs = std::filesystem;

const Sentinel ErrNotExist{std::generic_category().message(ENOENT)};

namespace {

Error errnoError(int err) {
  // Only this code gets a sentinel, so callers can test for a missing file with Is; other codes
  // differ by text alone.
  if (err == ENOENT) return ErrNotExist.error();
  return Error(std::generic_category().message(err));
}

Error pathError(std::string_view op, const fs::path& p, int err) {
  return Wrap(fmt::format("{} {}", op, p.string()), errnoError(err));
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno));
    }
    // write may take less than it was given: if 4 of 10 bytes went out, the next round sends the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string FormatSize(size_t bytes) {
  constexpr size_t kMB = size_t{1} << 20;
  // Only exact multiples are shown in MB, so a limit is never rounded: 1572864 stays "1572864
  // bytes". Zero gives "0 bytes".
  if (bytes >= kMB && bytes % kMB == 0) return fmt::format("{} MB", bytes / kMB);
  return fmt::format("{} bytes", bytes);
}

Result<std::string> ReadFile(const fs::path& path, size_t maxBytes) {
  // Non-blocking so that opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(pathError("read", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  // Asks the open descriptor rather than the path, so the file checked is the one read even if the
  // name changes hands meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(pathError("read", path, errno));
  auto refuse = [&](std::string why) {
    return Fail(Wrap(fmt::format("read {}", path.string()), Error(std::move(why))));
  };
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return Fail(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  std::string tooLarge = "file is larger than " + FormatSize(maxBytes);
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) return refuse(tooLarge);

  std::string out;
  // The size is only a hint for the buffer; the loop reads until end of file.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return refuse(tooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> MakeDirs(const fs::path& dir, mode_t mode) {
  fs::path cur;
  for (const auto& part : dir) {
    // Grows one component at a time: /a/b tries /, /a and then /a/b.
    cur /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::mkdir(cur.c_str(), mode) == 0) {
      // mkdir applies the umask; the mode asked for is the mode wanted.
      if (::chmod(cur.c_str(), mode) != 0) return Fail(pathError("chmod", cur, errno));
      continue;
    }
    int err = errno;
    struct stat st;
    // A read-only or unwritable parent can make mkdir report EROFS or EACCES even for a folder
    // that exists, so stat decides. Something there that is not a folder becomes ENOTDIR.
    if ((err == EEXIST || err == EACCES || err == EROFS) && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(pathError("mkdir", cur, err));
  }
  return Ok();
}

Result<AtomicFile> AtomicFile::Create(const fs::path& dir, mode_t mode) {
  // In the target's own folder, because rename cannot cross file systems.
  std::string tmpl = (dir / ".kelo-tmp-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(pathError("create temporary file in", dir, errno));
  // mkostemp creates the file with 0600, and fchmod is not subject to the umask.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(pathError("chmod", tmpl, err));
  }
  return AtomicFile(fd, std::move(tmpl));
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), tmp_(std::move(o.tmp_)), error_(std::move(o.error_)) {
  // A moved-from string need not be empty, and a name left here would make the old object's
  // destructor unlink the file now owned by the new one.
  o.tmp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<void> AtomicFile::Write(std::string_view data) {
  // The first failure sticks, so no later write can follow a gap and finish refuses to commit.
  if (!error_) return error_;
  if (fd_ < 0) return Fail("write after commit");
  if (auto st = writeAll(fd_, data); !st) error_ = st;
  return error_;
}

Result<void> AtomicFile::finish(const fs::path& target) {
  auto fail = [&](Error cause) { return Fail(Wrap("write " + target.string(), std::move(cause))); };
  if (!error_) return fail(error_.error());
  // Already flushed and closed by an earlier attempt, such as a CommitNew that found its name
  // taken; the retry goes straight to the rename.
  if (fd_ < 0) return Ok();
  // Given up before the flush, so neither a failure below nor the destructor closes it twice.
  int fd = std::exchange(fd_, -1);
  // Must come before the rename, or a crash could leave the final name on data that never reached
  // the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    error_ = Fail(errnoError(err));
    return fail(error_.error());
  }
  if (::close(fd) != 0) {
    error_ = Fail(errnoError(errno));
    return fail(error_.error());
  }
  return Ok();
}

Result<void> AtomicFile::Commit(const fs::path& target) {
  if (tmp_.empty()) return Fail("write " + target.string() + ": already committed");
  if (auto st = finish(target); !st) return st;
  // On failure tmp_ stays set, so the caller can try again or the destructor removes the file.
  if (::rename(tmp_.c_str(), target.c_str()) != 0) return Fail(pathError("write", target, errno));
  tmp_.clear();
  return Ok();
}

Result<bool> AtomicFile::CommitNew(const fs::path& target) {
  if (tmp_.empty()) return Fail("write " + target.string() + ": already committed");
  if (auto st = finish(target); !st) return Fail(st.error());
  // The check for a taken name and the rename are one step, leaving no gap for another process to
  // create the target.
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    tmp_.clear();
    return true;
  }
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return Fail(pathError("write", target, err));
  // A file system without the no-replace rename: a hard link fails the same
  // way when the name is taken.
  if (::link(tmp_.c_str(), target.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return false;
    return Fail(pathError("write", target, err));
  }
  ::unlink(tmp_.c_str());
  tmp_.clear();
  return true;
}

Result<void> WriteFileAtomic(const fs::path& target, std::string_view data, mode_t mode) {
  fs::path dir = target.parent_path();
  // A bare name such as "f.json" has an empty parent path, so its temporary file goes in the
  // current folder.
  auto f = AtomicFile::Create(dir.empty() ? fs::path(".") : dir, mode);
  if (!f) return Fail(Wrap("write " + target.string(), f.error()));
  if (auto st = f->Write(data); !st) return Fail(Wrap("write " + target.string(), st.error()));
  return f->Commit(target);
}

Result<fs::path> SettingsDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "kelo";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail("no settings folder: neither $XDG_CONFIG_HOME nor $HOME is set");
  }
  return fs::path(home) / ".config" / "kelo";
}

}  // namespace base
