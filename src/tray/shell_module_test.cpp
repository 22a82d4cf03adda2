#include "tray/shell_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tray {
namespace {

namespace fs = std::filesystem;

// A shell module that is missing, not a library, or a library without the
// entry point is an error naming the file, never a crash.
TEST(ShellModule, AMissingOrBrokenModuleIsAnErrorNamingTheFile) {
  char tmpl[] = "/tmp/kelo-shell-module-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "text.so") << std::string(4096, '#');  // text, not ELF
  { std::ofstream empty(dir / "empty.so"); }
  struct Case {
    fs::path module;
    const char* why;  // part of the loader's reason
  } cases[] = {
      {dir / "missing.so", "No such file or directory"},
      {dir / "text.so", "invalid ELF header"},
      {dir / "empty.so", "file too short"},
      {"libz.so.1", "undefined symbol: kelo_tray_new_shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto shell = LoadShell(c.module);
    ASSERT_FALSE(shell);
    const std::string& msg = shell.error().message();
    EXPECT_EQ(msg.rfind("tray shell not found: " + c.module.string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
  }
  fs::remove_all(dir);
}

TEST(ShellModule, IsLookedForBesideTheProgramThenInItsLibFolder) {
  // The test runs from the build tree, where no module lies beside it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(ShellModulePath(), self.parent_path().parent_path() / "lib" / "kelo" / kShellModule);
}

}  // namespace
}  // namespace tray
