/*
 * Locates the tray's loadable shell and its icons relative to the running executable, and turns
 * the shell module into a MenuShell through dlopen and a single C entry point. ShellModulePath
 * only picks a path; LoadShell does the loading and reports a failed step as an error result.
 */
#include "tray/shell_module.h"

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace tray {
namespace {

namespace fs = std::filesystem;

fs::path executableDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

void logToProgram(const char* message, size_t size) {
  base::LogLine(std::string_view(message, size));
}

// dlerror gives null when nothing has failed since its last call, and a std::string must not be
// built from null.
std::string lastDlError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

fs::path ShellModulePath() {
  fs::path dir = executableDir();
  // Without a known folder the bare name is returned; having no slash, it makes dlopen search the
  // system's library paths.
  if (dir.empty()) return kShellModule;
  fs::path beside = dir / kShellModule;
  fs::path installed = dir.parent_path() / "lib" / "kelo" / kShellModule;
  std::error_code ec;
  return fs::exists(beside, ec) ? beside : installed;
}

base::Result<std::unique_ptr<MenuShell>> LoadShell(const fs::path& module) {
  auto notFound = [&](const std::string& why) {
    return base::Fail(base::Errorf("tray shell not found: {}: {}", module.string(), why));
  };
  // Never closed: GTK registers types and threads that outlive any shell.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return notFound(lastDlError());
  // Clears any older error, so that a failed dlsym is not explained by a stale message.
  dlerror();
  auto entry = reinterpret_cast<ShellEntry>(dlsym(handle, kShellEntry));
  if (entry == nullptr) return notFound(lastDlError());
  // Zeroed, so an empty first byte below means the module gave no reason.
  char err[512] = {};
  MenuShell* shell = entry(logToProgram, err, sizeof err);
  if (shell == nullptr) return base::Fail(err[0] != '\0' ? err : "status menu: cannot start");
  return std::unique_ptr<MenuShell>(shell);
}

fs::path IconDir() {
  std::vector<fs::path> candidates;
  if (fs::path dir = executableDir(); !dir.empty()) {
    candidates.push_back(dir.parent_path() / "share" / "kelo" / "icons");
  }
  candidates.emplace_back(KELO_SOURCE_ICON_DIR);
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // One image stands for the whole set: a folder lacking it is passed over.
    if (fs::exists(c / "kelo-idle-symbolic.png", ec)) return c;
  }
  return {};
}

}  // namespace tray
