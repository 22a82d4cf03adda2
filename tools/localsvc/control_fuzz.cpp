// Feeds arbitrary bytes to the service's parser of client text messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localsvc/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = localsvc::ParseControl(text);
  if (auto* err = std::get_if<localsvc::ControlError>(&msg)) {
    // The reply must always be sendable, and never carry the input whole.
    if (localsvc::ErrorJSON(err->code, err->reason).empty() || err->reason.size() > 400) {
      __builtin_trap();
    }
  }
  localsvc::MessageName(text);
  return 0;
}
