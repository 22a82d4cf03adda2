// Files and folders the program keeps: bounded reads, saves that never leave
// a half-written file, folders with exactly the mode asked for, and the
// settings folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The cause of a read or write of a path that does not exist.
extern const Sentinel ErrNotExist;

// The whole of a regular file of at most maxBytes. Anything else (a folder,
// a device, a pipe) is refused without reading, so /dev/zero or a FIFO with
// no writer cannot make the caller wait or grow without end.
// Errors read "read PATH: reason"; a missing file's cause Is ErrNotExist.
Result<std::string> ReadFile(const std::filesystem::path& path, size_t maxBytes);

// "16 MB" for whole mebibytes, else "N bytes": limits as the user reads them.
std::string FormatSize(size_t bytes);

// mkdir -p. Every folder this call creates gets exactly mode, whatever the
// umask; folders that already exist are left as they are. Errors read
// "mkdir PATH: reason".
Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode);

// A file written under a temporary name in the folder of its final name and
// put in place with one rename once it is complete and on disk, so readers
// see the old file or the new one, never a part. Destroying it before a
// commit removes the temporary file.
class AtomicFile {
 public:
  // The temporary file in dir, with exactly mode (not the umask's).
  static Result<AtomicFile> Create(const std::filesystem::path& dir, mode_t mode);

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Result<void> Write(std::string_view data);
  // Puts the file in place as target, replacing any file of that name.
  Result<void> Commit(const std::filesystem::path& target);
  // Puts the file in place as target only when no file has that name; false
  // (and the file stays uncommitted, ready for another name) when one has.
  Result<bool> CommitNew(const std::filesystem::path& target);

 private:
  AtomicFile(int fd, std::string tmp) : fd_(fd), tmp_(std::move(tmp)) {}
  Result<void> finish(const std::filesystem::path& target);  // fsync and close, once

  int fd_ = -1;
  std::string tmp_;     // empty once committed or moved from
  Result<void> error_;  // the first failed write, reported at the commit
};

// AtomicFile in one call: target's content becomes data, with mode when the
// file is new or replaced.
Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                             mode_t mode);

// The program's settings folder: $XDG_CONFIG_HOME/kelo, or ~/.config/kelo
// when XDG_CONFIG_HOME is unset, empty or not an absolute path. Fails when
// there is neither, rather than falling back to "/.config/kelo".
Result<std::filesystem::path> SettingsDir();

}  // namespace base
