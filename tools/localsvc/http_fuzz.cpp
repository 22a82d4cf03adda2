// Feeds arbitrary bytes to the service's HTTP request parser and the /v2
// upgrade check that follows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localsvc/rt_service.h"
#include "localsvc/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const localsvc::WebSocketRoute route = [] {
    localsvc::RtOptions opts;
    opts.key = "secret";
    return localsvc::RtRoute(std::move(opts));
  }();
  auto req = localsvc::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (req && req->webSocketUpgrade) route.admit(*req);
  return 0;
}
