// Feeds arbitrary bytes to the decoder of server messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rt/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rt::decodeServerMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
