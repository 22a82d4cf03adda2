// The only file of the service that includes Beast.
#include "localsvc/server.h"

#include <sys/socket.h>

#include <atomic>
// With sanitizers, g++ 12 warns inside Beast's HTTP parser about a
// boost::optional it cannot see initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <list>

#include "base/log.h"

namespace localsvc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxBody = 1 << 20;

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(websocket::stream<tcp::socket>& ws) : ws_(ws) {}

  base::Result<Message> Read() override {
    beast::flat_buffer buf;
    error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      if (ec == websocket::error::closed) peerCode_ = ws_.reason().code;
      return base::Fail(base::Error(ec.message()));
    }
    return Message{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }
  base::Status WriteText(std::string_view data) override { return write(false, data); }
  base::Status WriteBinary(std::string_view data) override { return write(true, data); }

  void Close(uint16_t code, std::string_view reason) override {
    error_code ec;
    if (!ws_.is_open()) return;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())),
              ec);
  }
  void Drop() override {
    error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  int PeerCloseCode() const override { return peerCode_; }

 private:
  base::Status write(bool binary, std::string_view data) {
    error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return base::Fail(base::Error(ec.message()));
    return base::Ok();
  }
  websocket::stream<tcp::socket>& ws_;
  int peerCode_ = -1;
};

Request toRequest(const http::request<http::string_body>& req, const std::string& peer) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = req.body();
  r.peer = peer;
  return r;
}

http::response<http::string_body> toBeast(const Response& res, unsigned version, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "kelo-localsvc");
  out.set(http::field::content_type, res.contentType);
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.keep_alive(keepAlive);
  out.body() = res.body;
  out.prepare_payload();
  return out;
}

}  // namespace

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::map<std::string, HttpHandler> http;
  std::map<std::string, WebSocketRoute> ws;
  std::atomic<bool> stopping{false};

  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  std::list<Conn> conns;  // guarded by mu

  void serveConn(tcp::socket sock);
  void reap(bool all);
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() {
  Shutdown();
  impl_->reap(true);
}

void Server::Handle(std::string path, HttpHandler handler) {
  impl_->http[std::move(path)] = std::move(handler);
}
void Server::HandleWebSocket(std::string path, WebSocketRoute route) {
  impl_->ws[std::move(path)] = std::move(route);
}

base::Result<uint16_t> Server::Listen(uint16_t port) {
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen on 127.0.0.1:{}: {}", port, ec.message()));
  return a.local_endpoint().port();
}

void Server::Serve() {
  for (;;) {
    tcp::socket sock(impl_->ioc);
    error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (impl_->stopping.load()) break;
    if (ec) continue;
    impl_->reap(false);
    // Checked again under the lock, so Shutdown sees every connection added.
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->stopping.load()) break;
    auto& c = impl_->conns.emplace_back();
    c.fd = sock.native_handle();
    c.thread = std::thread([this, s = std::move(sock), &c]() mutable {
      impl_->serveConn(std::move(s));
      c.done.store(true);
    });
  }
  impl_->reap(true);
}

void Server::Shutdown() {
  if (impl_->stopping.exchange(true)) return;
  // shutdown(2) on the descriptors wakes the threads blocked on them.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::lock_guard<std::mutex> l(impl_->mu);
  for (auto& c : impl_->conns) {
    if (!c.done.load()) ::shutdown(c.fd, SHUT_RDWR);
  }
}

void Server::Impl::reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || it->done.load()) {
        finished.splice(finished.end(), conns, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c.thread.join();
}

void Server::Impl::serveConn(tcp::socket sock) {
  error_code ec;
  std::string peer = "?";
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    Request r = toRequest(req, peer);
    bool keepAlive = req.keep_alive();

    if (auto route = ws.find(r.path); route != ws.end()) {
      if (!websocket::is_upgrade(req)) {
        Response res{426, "text/plain", "upgrade required\n", {{"Upgrade", "websocket"}}};
        http::write(sock, toBeast(res, req.version(), false), ec);
        return;
      }
      if (auto refusal = route->second.admit(r)) {
        http::write(sock, toBeast(*refusal, req.version(), false), ec);
        return;
      }
      websocket::stream<tcp::socket> stream(std::move(sock));
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      stream.set_option(pmd);
      stream.read_message_max(kMaxMessage);
      stream.accept(req, ec);
      if (ec) return;
      BeastWebSocket w(stream);
      route->second.serve(r, w);
      return;
    }

    Response res;
    if (auto h = http.find(r.path); h != http.end()) {
      res = h->second(r);
    } else {
      res = Response{404, "text/plain", "not found\n", {}};
    }
    http::write(sock, toBeast(res, req.version(), keepAlive), ec);
    if (ec || !keepAlive) return;
  }
}

}  // namespace localsvc
