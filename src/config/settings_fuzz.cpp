// Feeds arbitrary bytes to the settings file parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = config::Parse("/fuzz/config.json",
                         std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) {
    (void)(*c)->GetLanguage();
    (void)(*c)->GetFormattingMode();
  }
  return 0;
}
