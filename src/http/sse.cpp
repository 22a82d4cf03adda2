#include "http/sse.h"

#include <utility>

namespace http {

SseParser::SseParser(EventFunc onEvent, size_t maxLine)
    : onEvent_(std::move(onEvent)), maxLine_(maxLine) {}

base::Result<bool> SseParser::Feed(std::string_view bytes) {
  if (failed_) return base::Fail(*failed_);
  if (stopped_) return false;
  while (!bytes.empty()) {
    if (pendingCR_) {
      pendingCR_ = false;
      if (bytes.front() == '\n') bytes.remove_prefix(1);
      continue;
    }
    size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (partial_.size() + bytes.size() > maxLine_) {
        failed_ = base::Errorf("event stream line longer than {} bytes", maxLine_);
        return base::Fail(*failed_);
      }
      partial_.append(bytes);
      break;
    }
    if (partial_.size() + end > maxLine_) {
      failed_ = base::Errorf("event stream line longer than {} bytes", maxLine_);
      return base::Fail(*failed_);
    }
    pendingCR_ = bytes[end] == '\r';
    base::Result<bool> r;
    if (partial_.empty()) {
      r = line(bytes.substr(0, end));
    } else {
      partial_.append(bytes.substr(0, end));
      std::string l = std::move(partial_);
      partial_.clear();
      r = line(l);
    }
    bytes.remove_prefix(end + 1);
    if (!r) {
      failed_ = r.error();
      return r;
    }
    if (!*r) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

base::Result<bool> SseParser::line(std::string_view l) {
  // A byte-order mark may open the stream.
  if (atStart_) {
    atStart_ = false;
    if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
  }
  if (l.empty()) {
    if (!hasData_) {
      ev_ = SseEvent{{}, {}, std::move(ev_.id)};
      return true;
    }
    if (!ev_.data.empty() && ev_.data.back() == '\n') ev_.data.pop_back();
    bool more = onEvent_(ev_);
    ev_ = SseEvent{{}, {}, std::move(ev_.id)};  // the last id carries over
    hasData_ = false;
    return more;
  }
  if (l.starts_with(':')) return true;  // a comment, often a keep-alive
  std::string_view field = l, value;
  if (size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (ev_.data.size() + value.size() + 1 > maxLine_) {
      return base::Fail(base::Errorf("event stream event longer than {} bytes", maxLine_));
    }
    ev_.data.append(value);
    ev_.data.push_back('\n');
    hasData_ = true;
  } else if (field == "event") {
    ev_.event = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) ev_.id = value;
  }
  return true;
}

}  // namespace http
