// Running helper programs (xdotool, paplay, espeak-ng) and reading files from tests.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// Runs args[0] (looked up in PATH) with the test's environment and waits for
// it; its exit status, or -1 when it could not start or did not exit.
inline int RunCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command line; its exit status, or -1 when it did not exit.
inline int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Speech as the recorder delivers it (16 kHz mono float32, raw bytes), spoken
// by espeak-ng with voice and followed by padSeconds of silence; files go to
// dir as name.*; "" when it cannot be made.
inline std::string Speak(const std::string& dir, const std::string& name, const std::string& text,
                         const std::string& voice = "en-us+klatt", double padSeconds = 1.5) {
  std::string wav = dir + "/" + name + ".wav", raw = dir + "/" + name + ".raw";
  std::string txt = dir + "/" + name + ".txt";
  std::ofstream(txt) << text;
  if (RunCommand({"espeak-ng", "-v", voice, "-s", "150", "-w", wav, "-f", txt}) != 0 ||
      RunCommand({"sox", wav, "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t",
                  "raw", raw, "pad", "0", std::to_string(padSeconds)}) != 0) {
    return "";
  }
  return ReadFile(raw);
}

// Removes a test's folder without throwing: a child still finishing its
// files there (a session log, say) makes one pass fail with "not empty".
inline void RemoveTree(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace testsupport
