#include "base/resident.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace base {
namespace {

// Whether the loader had to write into the object's code to relocate it: then
// its code pages are the process's own copies, not the file's.
bool hasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = std::bit_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// Runs with the loader's lock held, so no object comes or goes meanwhile and
// every range below is still the object's own mapping.
int releaseObject(dl_phdr_info* info, size_t, void* data) {
  auto* total = static_cast<size_t*>(data);
  // The kernel's vDSO is not a file's pages.
  if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "linux-vdso") != nullptr) return 0;
  if (hasTextRelocations(info)) return 0;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Only code. Writable segments hold relocated pointers and data; the
    // read-only ones hold the symbol tables, which the loader searches, in
    // every object, whenever a library is opened or a function first called:
    // mapping those back would slow the next session's start many times more
    // than they weigh.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || (ph.p_flags & PF_X) == 0 ||
        ph.p_memsz == 0) {
      continue;
    }
    uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    if (madvise(std::bit_cast<void*>(start), end - start, MADV_DONTNEED) == 0) {
      *total += end - start;
    }
  }
  return 0;
}

// A debugger's breakpoints are written into the code pages it stops in;
// unmapping those would take the breakpoints away.
bool traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

}  // namespace

size_t ReleaseCodePages() {
  if (traced()) return 0;
  size_t total = 0;
  dl_iterate_phdr(releaseObject, &total);
  return total;
}

}  // namespace base
