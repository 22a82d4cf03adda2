// Event-stream bytes from a server, split at a point taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = data[0] % (in.size() + 1);
  size_t total = 0;
  http::SseParser p(
      [&](const http::SseEvent& e) {
        total += e.data.size();
        return true;
      },
      4096);
  if (p.Feed(in.substr(0, cut))) static_cast<void>(p.Feed(in.substr(cut)));
  return 0;
}
