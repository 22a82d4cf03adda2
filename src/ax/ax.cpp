/*
 * Turns the native layer's integer results and C strings into C++ values, keeping no state between
 * calls.
 */
#include "ax/ax.h"

#include <memory>

#include "ax/native.h"

namespace ax {

std::pair<bool, int64_t> checkPolishSupport() {
  int64_t location = 0;
  if (native::checkPolishSupport(&location) == 1) return {true, location};
  // location may have been written despite the refusal, so it is dropped.
  return {false, 0};
}

std::pair<std::string, bool> ReadValue() {
  // Frees the native copy even if building the string throws.
  std::unique_ptr<char, void (*)(char*)> s(native::readValue(), native::freeString);
  if (!s) return {"", false};
  return {std::string(s.get()), true};
}

bool ReplaceText(int64_t location, int64_t length, const std::string& text) {
  return native::replaceTextInFocused(location, length, text.c_str()) == 1;
}

}  // namespace ax
