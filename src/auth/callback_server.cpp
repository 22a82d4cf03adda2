#include "auth/callback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/url.h"

namespace auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTimeout = 5s;
constexpr size_t kBodyLimit = size_t{64} * 1024;

// One connection: read one request, answer, close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const CallbackHandler& handler)
      : stream_(std::move(socket)), handler_(handler) {
    parser_.body_limit(kBodyLimit);
  }

  void start() {
    stream_.expires_after(kTimeout);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    CallbackRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    CallbackResponse out = handler_(r);
    res_.result(static_cast<unsigned>(out.status));
    res_.version(req.version());
    if (!out.contentType.empty()) res_.set(http::field::content_type, out.contentType);
    res_.keep_alive(false);
    res_.body() = std::move(out.body);
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  const CallbackHandler& handler_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
};

class Server final : public CallbackServer {
 public:
  explicit Server(CallbackHandler handler)
      : handler_(std::move(handler)), acceptor_(ioc_), retry_(ioc_) {}

  ~Server() override { Stop(); }

  beast::error_code listen(int port) {
    beast::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    if (acceptor_.open(at.protocol(), ec); ec) return ec;
    if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return ec;
    if (acceptor_.bind(at, ec); ec) return ec;
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return ec;
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  void Stop() override {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        retry_.expires_after(50ms);
        retry_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      std::make_shared<Connection>(std::move(socket), handler_)->start();
      accept();
    });
  }

  CallbackHandler handler_;
  asio::io_context ioc_;  // before the sockets: destroyed after them
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::thread thread_;
  std::mutex stopMu_;
  bool stopped_ = false;  // guarded by stopMu_
};

}  // namespace

std::string CallbackRequest::Param(const std::string& name) const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : base::QueryValue(target.substr(q + 1), name);
}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(int port,
                                                                    CallbackHandler handler) {
  auto s = std::make_unique<Server>(std::move(handler));
  if (auto ec = s->listen(port)) return base::Fail(base::Error(ec.message()));
  return std::unique_ptr<CallbackServer>(std::move(s));
}

}  // namespace auth
