// The Wayland key player (kelo-wlkey) kept running for a test suite: its own
// virtual keyboard on the compositor, driven one step per line.
//
//   auto keys = testsupport::WlKeyPlayer::Start(KELO_WLKEY);
//   keys->Step("press Alt_R");   // true once the compositor has seen it
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/child_process.h"

namespace testsupport {

class WlKeyPlayer {
 public:
  // Waits until its keyboard exists: the headless seat has none before, and
  // a window cannot be active without one.
  static base::Result<std::unique_ptr<WlKeyPlayer>> Start(const std::string& binary) {
    ChildProcess::Options o;
    o.stdinPipe = true;
    auto p = ChildProcess::Spawn({binary, "-"}, o);
    if (!p) return base::Fail(p.error());
    auto ready = (*p)->ReadLine(std::chrono::seconds(20));
    if (ready != "ready") {
      return base::Fail(
          base::Errorf("the key player did not start: {}", ready.value_or("(no answer in 20 s)")));
    }
    return std::unique_ptr<WlKeyPlayer>(new WlKeyPlayer(std::move(*p)));
  }

  // One step ("press Alt_R", "tap a"): true when the player answered "ok".
  bool Step(const std::string& step) {
    if (!p_->Write(step + "\n")) {
      last_ = "(the key player's input is closed)";
      return false;
    }
    last_ = p_->ReadLine(std::chrono::seconds(10)).value_or("(no answer in 10 s)");
    return last_ == "ok";
  }
  // What the player said to the last step.
  const std::string& LastReply() const { return last_; }

 private:
  explicit WlKeyPlayer(std::unique_ptr<ChildProcess> p) : p_(std::move(p)) {}
  std::unique_ptr<ChildProcess> p_;
  std::string last_;
};

}  // namespace testsupport
