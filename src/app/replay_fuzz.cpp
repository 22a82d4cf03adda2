// Feeds arbitrary bytes to `kelo replay` as a session file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)app::ReplaySession(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
