#include "base/resident.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

// This program's code: the first executable mapping of its own file.
std::pair<uintptr_t, uintptr_t> ownCode() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, off, dev, inode, path;
    in >> range >> perms >> off >> dev >> inode >> path;
    if (path != self || perms.find('x') == std::string::npos) continue;
    size_t dash = range.find('-');
    return {std::stoull(range.substr(0, dash), nullptr, 16),
            std::stoull(range.substr(dash + 1), nullptr, 16)};
  }
  return {0, 0};
}

// How many pages of a range are mapped, from /proc/self/pagemap, read into a
// buffer made beforehand: counting runs next to no code that would map
// pages back.
class Mapped {
 public:
  Mapped(uintptr_t start, uintptr_t end)
      : fd_(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)),
        first_(start / kPage),
        entries_((end - start) / kPage) {}
  ~Mapped() { close(fd_); }
  long Count() {
    auto bytes = static_cast<ssize_t>(entries_.size() * sizeof(uint64_t));
    if (pread(fd_, entries_.data(), bytes, static_cast<off_t>(first_ * sizeof(uint64_t))) !=
        bytes) {
      return -1;
    }
    return std::count_if(entries_.begin(), entries_.end(),
                         [](uint64_t e) { return (e >> 63) != 0; });
  }

 private:
  static constexpr uintptr_t kPage = 4096;
  int fd_;
  uintptr_t first_;
  std::vector<uint64_t> entries_;
};

// Written after loading: these live in writable pages that must survive.
int counter = 1;
const char* const kWords[] = {"relocated", "pointers"};  // relocated at load
std::string (*const kMake)(const char*) = [](const char* s) { return std::string(s); };

TEST(ReleaseCodePages, UnmapsCodeKeepsDataAndEverythingStillRuns) {
  auto [start, end] = ownCode();
  ASSERT_LT(start, end);
  Mapped code(start, end);
  counter = 41;
  std::vector<int> warm(1000);
  for (size_t i = 0; i < warm.size(); ++i) warm[i] = static_cast<int>(warm.size() - i);
  std::sort(warm.begin(), warm.end());

  const long before = code.Count();
  EXPECT_GT(ReleaseCodePages(), 0u);
  const long after = code.Count();
  // The kernel maps code back in blocks of 16 pages around each one used, so
  // the release's own code brings some of it back at once.
  ASSERT_GT(before, 64) << "too little of the test's code was mapped to tell";
  EXPECT_LT(after, before * 3 / 4) << "code pages stayed mapped";

  // Data written before is intact, relocated pointers still point, and code
  // comes back as it runs (again after a second release).
  for (int round = 0; round < 2; ++round) {
    ++counter;
    EXPECT_EQ(kMake(kWords[0]) + " " + kWords[1], "relocated pointers");
    std::vector<int> v(warm.rbegin(), warm.rend());
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, warm);
    ReleaseCodePages();
  }
  EXPECT_EQ(counter, 43);
}

}  // namespace
}  // namespace base
