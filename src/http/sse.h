// Server-sent events (the text/event-stream format), parsed incrementally
// from bytes as they arrive in arbitrary pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

struct SseEvent {
  std::string event;  // empty means "message"
  std::string data;   // the data lines joined by line feeds
  std::string id;
};

class SseParser {
 public:
  using EventFunc = std::function<bool(const SseEvent&)>;

  // onEvent returns false to stop; Feed then returns false too. maxLine bounds
  // one line and one event's data, so a stream without line ends cannot grow
  // without limit.
  explicit SseParser(EventFunc onEvent, size_t maxLine = 1 << 20);

  // Fails when a line or an event is longer than the limit; after a failure or
  // a stop, every later call fails or stops the same way.
  base::Result<bool> Feed(std::string_view bytes);

 private:
  base::Result<bool> line(std::string_view l);

  EventFunc onEvent_;
  size_t maxLine_;
  std::string partial_;
  bool pendingCR_ = false;  // the last byte was CR: a following LF belongs to it
  bool atStart_ = true;
  bool stopped_ = false;
  std::optional<base::Error> failed_;
  SseEvent ev_;
  bool hasData_ = false;
};

}  // namespace http
