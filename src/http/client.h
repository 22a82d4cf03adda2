// A small HTTP client over libcurl for the outside services (the language
// model, sign-in). TLS is always verified, redirects are never followed and
// nothing here logs: request headers carry bearer keys.
//
//   http::Request req{.method = "POST", .url = url, .headers = {{"authorization", bearer}},
//                     .body = json};
//   auto resp = http::Do(ctx, req);  // status and body, or a transport error
//   http::Stream(ctx, req, [&](std::string_view bytes) { return parser.Feed(bytes); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

// The transfer was stopped because the body callback asked for it.
extern const base::Sentinel ErrStopped;
// The answer was larger than Request::maxBody.
extern const base::Sentinel ErrTooLarge;

struct Request {
  std::string method = "GET";
  std::string url{};  // http or https only
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The whole exchange, on top of the context; zero for no limit of its own.
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connectTimeout{10000};
  // The most body bytes kept (Do, and error answers of Stream).
  size_t maxBody = 8 << 20;
};

struct Response {
  int status = 0;
  std::string contentType;
  std::string body;  // Stream: only for answers outside 2xx
};

// One request, the whole body collected. Ends early, with the context's
// error as cause, when ctx is done. An HTTP error status is not an error here.
base::Result<Response> Do(const base::Context& ctx, const Request& req);

// Returns false to stop the transfer (the call then fails with ErrStopped).
using BodyFunc = std::function<bool(std::string_view bytes)>;

// One request whose 2xx body is handed to onBody as it arrives, on the
// calling thread. Any other status collects its body into the response
// instead, so the caller can read the service's error message.
base::Result<Response> Stream(const base::Context& ctx, const Request& req, const BodyFunc& onBody);

}  // namespace http
