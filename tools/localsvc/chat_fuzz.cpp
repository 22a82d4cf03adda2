// Feeds arbitrary bytes to the chat endpoint as a request body, and to the
// rewrite and the stream cutting that follow a valid one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localsvc/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto req = localsvc::ParseChatRequest(body)) {
    std::string answer = localsvc::Rewrite(localsvc::DictatedText(req->user));
    std::string joined;
    for (const auto& p : localsvc::StreamPieces(answer)) joined += p;
    if (joined != answer) __builtin_trap();
  }
  return 0;
}
