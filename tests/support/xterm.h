// An xterm for typing tests and benchmarks: what is typed into it lands in
// a file, so reading it back does not depend on the terminal's screen.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/process.h"

namespace testsupport {

// Polls cond every 10 ms for at most limit.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An xterm whose shell copies what is typed into a file, echo off.
class Xterm {
  using ms = std::chrono::milliseconds;

 public:
  // setup runs in the shell before cat (printf '\033=' for keypad mode).
  static std::unique_ptr<Xterm> Start(const std::string& setup = "") {
    auto x = std::unique_ptr<Xterm>(new Xterm());
    char dir[] = "/tmp/kelo-xterm-XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    x->dir_ = dir;
    x->out_ = x->dir_ + "/typed";
    // The shell says when cat is about to read: keys typed before would
    // meet a terminal with echo still on.
    std::string cmd = setup + "stty -echo; touch " + x->dir_ + "/ready; exec cat > " + x->out_;
    auto p = ChildProcess::Spawn({"xterm", "-u8", "-fn", "fixed", "-e", "sh", "-c", cmd});
    if (!p) return nullptr;
    x->process_ = std::move(*p);
    if (!x->Activate()) return nullptr;
    if (!Eventually([&] { return std::filesystem::exists(x->dir_ + "/ready"); }, ms(10000))) {
      return nullptr;
    }
    std::this_thread::sleep_for(ms(100));  // from touch to cat's first read
    if (!x->Activate()) return nullptr;
    return x;
  }
  ~Xterm() {
    process_.reset();  // the group, the shell and cat with it
    std::filesystem::remove_all(dir_);
  }
  // True once the window is active and stays so: openbox may hand the focus
  // back to another window just after a new one maps.
  bool Activate() {
    const std::string pid = std::to_string(Pid());
    const std::string activate = "timeout 20 xdotool search --sync --onlyvisible --pid " + pid +
                                 " XTerm windowactivate --sync >/dev/null 2>&1";
    const std::string active =
        "test \"$(xdotool getactivewindow getwindowpid 2>/dev/null)\" = " + pid;
    for (int i = 0; i < 20; ++i) {
      if (Shell(activate) == 0) {
        std::this_thread::sleep_for(ms(200));
        if (Shell(active) == 0) return true;
      }
      std::this_thread::sleep_for(ms(100));
    }
    return false;
  }
  std::string Typed() const { return ReadFile(out_); }
  // Waits until the file holds at least want's bytes; returns what it holds.
  std::string WaitTyped(const std::string& want,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    Eventually([&] { return Typed().size() >= want.size(); }, limit);
    std::this_thread::sleep_for(ms(50));  // anything extra would show now
    return Typed();
  }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

 private:
  Xterm() = default;
  std::unique_ptr<ChildProcess> process_;
  std::string dir_, out_;
};

}  // namespace testsupport
