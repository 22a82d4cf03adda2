// The plain HTTP server on the loopback interface that receives the sign-in
// callback from the browser. One request per connection; every connection
// is bounded in time (5 s) and size (64 KiB of body, 8 KiB of header), and at
// most 64 are open at once: beyond that the oldest that has not sent its
// request yet is closed.
//
//   auto srv = CallbackServer::Start(54321, [](const CallbackRequest& r) {
//     return CallbackResponse{200, "text/plain", r.Param("code")};
//   });
//   ...
//   (*srv)->Stop();  // also on destruction; nothing listens afterwards
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

struct CallbackRequest {
  std::string method;
  std::string target;  // path and query, as sent
  // Looked up only when asked for: it reads the kernel's table of sockets.
  std::function<std::optional<uid_t>()> lookupPeerUid;

  // Who owns the connecting socket, as the kernel's table of TCP sockets
  // says; nullopt when it does not say.
  std::optional<uid_t> PeerUid() const;

  // The target without its query.
  std::string Path() const;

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

// The owner of the TCP socket at peer that is connected to local, from a
// table in the format of /proc/net/tcp; nullopt when no row is that socket.
// Addresses and ports in host byte order.
std::optional<uid_t> TcpPeerUid(std::string_view table, uint32_t peerAddr, uint16_t peerPort,
                                uint32_t localAddr, uint16_t localPort);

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
