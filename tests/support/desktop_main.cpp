// main() for tests that run on the shared headless desktop: loads the
// desktop's environment (written by scripts/headless-desktop.sh) before any
// test runs, so X, D-Bus, AT-SPI and PulseAudio clients find it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Reads lines of the form: export NAME='value'
bool loadEnv(const char* path) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    const std::string kPrefix = "export ";
    if (line.rfind(kPrefix, 0) != 0) continue;
    line.erase(0, kPrefix.size());
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* env = std::getenv("KELO_DESKTOP_ENV"); env && !testing::GTEST_FLAG(list_tests)) {
    if (!loadEnv(env)) {
      std::cerr << "cannot read the desktop environment " << env
                << " (is the headless desktop running?)\n";
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
