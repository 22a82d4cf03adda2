/*
 * Drives the headless desktop script to start a compositor in a temporary directory, then reads
 * back the files the script leaves there: env gives the socket path and pids the process to
 * signal. If a step fails, socket_ stays empty.
 */
#include "support/private_sway.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace testsupport {

namespace {

bool script(const std::string& args) {
  std::string cmd = std::string("bash ") + KELO_HEADLESS_DESKTOP_SCRIPT + " " + args;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

PrivateSway::PrivateSway() {
  char tmpl[] = "/tmp/kelo-sway.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  if (!script("start-wayland " + dir_ + " --watch " + std::to_string(getpid()) + " >/dev/null")) {
    return;
  }
  std::ifstream env(dir_ + "/env");
  auto value = [](const std::string& line, const std::string& name) -> std::optional<std::string> {
    const std::string key = "export " + name + "='";
    if (line.rfind(key, 0) != 0) return std::nullopt;
    // Drops the closing quote: "export WAYLAND_DISPLAY='wayland-1'" has 34 characters and a
    // 24-character key, leaving 9 for the value.
    return line.substr(key.size(), line.size() - key.size() - 1);
  };
  std::string runtime, display;
  for (std::string l; std::getline(env, l);) {
    if (auto v = value(l, "XDG_RUNTIME_DIR")) runtime = *v;
    if (auto v = value(l, "WAYLAND_DISPLAY")) display = *v;
  }
  if (!runtime.empty() && !display.empty()) socket_ = runtime + "/" + display;
  // The script writes its pids in start order: the bus, then sway.
  std::ifstream pids(dir_ + "/pids");
  pids >> sway_ >> sway_;
}

PrivateSway::~PrivateSway() {
  if (dir_.empty()) return;
  // A test may have suspended sway, and a stopped process does not act on SIGTERM until it is
  // continued.
  if (sway_ > 0) kill(sway_, SIGCONT);
  script("stop " + dir_);
  std::filesystem::remove_all(dir_);
}

}  // namespace testsupport
