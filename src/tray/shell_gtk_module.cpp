// The GTK shell as a loadable module (see tray/shell_module.h).
#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <type_traits>

#include "base/log.h"
#include "tray/shell_gtk.h"
#include "tray/shell_module.h"

namespace {

tray::ShellLog programLog = nullptr;

void toProgram(std::string_view message) { programLog(message.data(), message.size()); }

void copyError(std::string_view what, char* err, size_t size) {
  if (size == 0) return;
  size_t n = std::min(what.size(), size - 1);
  std::memcpy(err, what.data(), n);
  err[n] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) tray::MenuShell* kelo_tray_new_shell(
    tray::ShellLog log, char* err, size_t errSize) {
  static_assert(std::is_same_v<decltype(&kelo_tray_new_shell), tray::ShellEntry>);
  // This module has its own copy of the log; its lines go to the program's.
  if (log != nullptr) {
    programLog = log;
    base::SetLogSink(toProgram);
  }
  try {
    auto shell = tray::NewGtkShell();
    if (!shell) {
      copyError(shell.error().message(), err, errSize);
      return nullptr;
    }
    return shell->release();
  } catch (const std::exception& e) {
    copyError(e.what(), err, errSize);
    return nullptr;
  }
}
