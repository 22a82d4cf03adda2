// The plain HTTP server on the loopback interface that receives the sign-in
// callback from the browser. One request per connection; every connection
// is bounded in time (5 s) and size (64 KiB of body, 8 KiB of header).
//
//   auto srv = CallbackServer::Start(54321, [](const CallbackRequest& r) {
//     return CallbackResponse{200, "text/plain", r.Param("code")};
//   });
//   ...
//   (*srv)->Stop();  // also on destruction; nothing listens afterwards
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace auth {

struct CallbackRequest {
  std::string method;
  std::string target;  // path and query, as sent

  // The query parameter's decoded value (the first of that name), empty when
  // absent.
  std::string Param(const std::string& name) const;
};

struct CallbackResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Called on the server's thread, one request at a time.
using CallbackHandler = std::function<CallbackResponse(const CallbackRequest&)>;

class CallbackServer {
 public:
  // Listens on 127.0.0.1:port and serves at once. Fails with the system's
  // reason ("Address already in use") when the port cannot be taken.
  static base::Result<std::unique_ptr<CallbackServer>> Start(int port, CallbackHandler handler);

  virtual ~CallbackServer() = default;
  // Closes the listener and every connection, and waits for the handler to
  // return. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace auth
