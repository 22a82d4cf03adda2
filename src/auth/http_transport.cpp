#include "auth/http_transport.h"

#include "http/client.h"

namespace auth {

Transport HttpTransport() {
  return [](const base::Context& ctx, const HttpRequest& req) -> base::Result<HttpResponse> {
    http::Request r;
    r.method = "POST";
    r.url = req.url;
    r.headers = req.headers;
    r.body = req.body;
    r.timeout = req.timeout;
    // Token and key answers are small; anything much larger is not one.
    r.maxBody = 1 << 20;
    auto res = http::Do(ctx, r);
    if (!res) return base::Fail(res.error());
    return HttpResponse{res->status, std::move(res->body)};
  };
}

}  // namespace auth
