// A small HTTP and WebSocket server on 127.0.0.1 with a router by path. One
// thread per connection, up to a limit; handlers see blocking calls and no
// socket types. Every wait on a client is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace localsvc {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;  // "127.0.0.1:PORT"
  bool webSocketUpgrade = false;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// A body sent in pieces as they are ready (chunked transfer encoding).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends one piece at once; false once the client is gone.
  virtual bool Write(std::string_view piece) = 0;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body comes from here instead, and the connection closes
  // after it. Returning false breaks the body off: the connection ends
  // without the closing chunk, as when a server fails mid-answer.
  std::function<bool(BodyWriter&)> stream{};
};

// One accepted WebSocket, used by one thread.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WebSocket() = default;
  // Fails once the peer closed, vanished or broke the protocol.
  virtual base::Result<Message> Read() = 0;
  virtual base::Result<void> WriteText(std::string_view data) = 0;
  virtual base::Result<void> WriteBinary(std::string_view data) = 0;
  // Closing handshake with code and reason.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Drops the connection without a closing handshake.
  virtual void Drop() = 0;
  // The status code of the peer's close frame, or -1 when it sent none.
  virtual int PeerCloseCode() const = 0;
  // Runs f, on the reading thread, as soon as the peer's close frame arrives
  // and before it is answered: a client that saw its close answered may
  // count on what the connection held being free again.
  virtual void OnPeerClose(std::function<void()> f) = 0;
};

using HttpHandler = std::function<Response(const Request&)>;
// A route's own error answer for a request the server refuses before the
// handler sees it (a body over the limit), in the shape its clients read.
using ErrorBody = std::function<Response(int status, std::string_view message)>;

struct WebSocketRoute {
  // Decides on the upgrade: a response refuses it (for example 401), none
  // accepts it.
  std::function<std::optional<Response>(const Request&)> admit;
  std::function<void(const Request&, WebSocket&)> serve;
  // Serves a connection over the limit instead: tells the client why before
  // closing. Without it such a connection is dropped after the upgrade.
  std::function<void(const Request&, WebSocket&)> refuse;
};

// Connections are served each on a thread of their own, at most
// maxConnections at once. A connection waiting for its next request (kept
// alive, or not yet spoken) holds its place only while nobody else needs
// it: at the limit, a new connection takes the place of the one that has
// waited longest, kept-alive ones first, so busy keep-alive clients cannot
// shut anyone out.
struct ServerLimits {
  size_t maxConnections = 32;
  // Connections beyond maxConnections that are still read far enough to be
  // told they are refused; any more are closed at once.
  size_t refusing = 8;
  // From accepting a connection to a finished request or upgrade, and the
  // longest a kept-alive connection waits for its next request.
  std::chrono::milliseconds handshake{5000};
  // The longest a read waits for a client's next message, or a write for
  // the client to take it.
  std::chrono::milliseconds idle{30000};
};

// One HTTP request parsed from raw bytes with the server's own limits, as it
// would be read from a connection.
base::Result<Request> ParseRequest(std::string_view raw);

class Server {
 public:
  explicit Server(ServerLimits limits = {});
  ~Server();

  // Routes are added before Listen.
  void Handle(std::string path, HttpHandler handler, ErrorBody errorBody = {});
  void HandleWebSocket(std::string path, WebSocketRoute route);

  // Binds 127.0.0.1:port (0 picks a free port) and returns the port.
  base::Result<uint16_t> Listen(uint16_t port);
  // Accepts connections until Shutdown; returns once every connection ended.
  void Serve();
  // Safe from any thread: stops accepting and ends open connections.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace localsvc
