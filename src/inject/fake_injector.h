// A KeyInjector that records what it was asked to do, for tests of the code
// that types on the session's behalf.
#pragma once

#include <string>
#include <vector>

#include "inject/inject.h"

namespace inject {

class RecordingInjector : public KeyInjector {
 public:
  // One entry per call: "type:<text>", "backspace:<n>", "shiftleft:<n>".
  std::vector<std::string> calls;
  std::string frontmost;  // what FrontmostBundleID returns

  void TypeString(std::string_view text) override { calls.push_back("type:" + std::string(text)); }
  void Backspace(int count) override { calls.push_back("backspace:" + std::to_string(count)); }
  void ShiftLeftN(int count) override { calls.push_back("shiftleft:" + std::to_string(count)); }
  std::string FrontmostBundleID() override { return frontmost; }
};

}  // namespace inject
