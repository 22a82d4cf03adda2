// The one seam through which the account code reaches the network: a POST
// with headers and a body, bound to a context and a time limit. Tests route
// it to a recording fake; the program to the HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace auth {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Fails only when no answer came (connection, time-out, cancellation); any
// status is an answer.
using Transport =
    std::function<base::Result<HttpResponse>(const base::Context&, const HttpRequest&)>;

}  // namespace auth
