#include "auth/callback_server.h"

#include <arpa/inet.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "base/file.h"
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

// At most this many connections are open at once: a flood of them cannot
// take the descriptors the rest of the process needs. Far more than a
// browser opens for one redirect.
constexpr size_t kMaxConnections = 64;

class Server;

// One connection: read one request, answer, close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server& server);
  ~Connection();

  void start();
  // Closes it before it has sent a request, to make room for a newer one.
  // Its descriptor is free at once, so it counts no more from here.
  void evict();

 private:
  void answer();
  std::optional<uid_t> peerUid();

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
  // Its place among the connections still waiting for a request; only on
  // the server's thread.
  std::list<Connection*>::iterator waiting_;
  bool isWaiting_ = false;
  bool counted_ = true;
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
    // Has to precede bind; it lets the port be taken again while connections of an earlier server
    // are in TIME_WAIT.
    if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return ec;
    if (acceptor_.bind(at, ec); ec) return ec;
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return ec;
    // Queued before the thread starts, because run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  void Stop() override {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
    // stop() drops pending operations and the join waits out a running handler. Only then is the
    // acceptor closed, as it may not be used from two threads at once. After a failed listen there
    // is no thread to join.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  const CallbackHandler& handler() const { return handler_; }

  // The bookkeeping below runs on the server's thread only.
  std::list<Connection*>::iterator addWaiting(Connection* c) {
    ++open_;
    return waiting_.insert(waiting_.end(), c);
  }
  void doneWaiting(std::list<Connection*>::iterator it) { waiting_.erase(it); }
  void closed() { --open_; }

 private:
  // The oldest connection that has not sent its request yet makes room: the
  // newest is the likeliest to be the browser's redirect, and a flood of idle
  // connections cannot keep it out.
  bool evictOldest() {
    if (waiting_.empty()) return false;
    Connection* c = waiting_.front();
    c->evict();
    return true;
  }

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: free one of ours and try again shortly
        // rather than spin.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evictOldest();
        retry_.expires_after(50ms);
        retry_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (open_ >= kMaxConnections && !evictOldest()) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), *this)->start();
      }
      accept();
    });
  }

  CallbackHandler handler_;
  // Before the io context: connections still held by its handlers reach
  // them when it goes.
  std::list<Connection*> waiting_;
  size_t open_ = 0;       // connections with a descriptor
  asio::io_context ioc_;  // before the sockets: destroyed after them
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::thread thread_;
  std::mutex stopMu_;
  bool stopped_ = false;  // guarded by stopMu_
};

Connection::Connection(tcp::socket socket, Server& server)
    : server_(server), stream_(std::move(socket)) {
  parser_.body_limit(kBodyLimit);
  waiting_ = server_.addWaiting(this);
  isWaiting_ = true;
}

Connection::~Connection() {
  if (isWaiting_) server_.doneWaiting(waiting_);
  if (counted_) server_.closed();
}

void Connection::evict() {
  server_.doneWaiting(waiting_);
  isWaiting_ = false;
  server_.closed();
  counted_ = false;
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void Connection::start() {
  stream_.expires_after(kTimeout);
  http::async_read(stream_, buffer_, parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (!ec) self->answer();
                   });
}

void Connection::answer() {
  // Being answered: no longer one to evict.
  server_.doneWaiting(waiting_);
  isWaiting_ = false;
  const auto& req = parser_.get();
  CallbackRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.lookupPeerUid = [this] { return peerUid(); };
  CallbackResponse out = server_.handler()(r);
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

std::optional<uid_t> Connection::peerUid() {
  beast::error_code ec1, ec2;
  auto peer = stream_.socket().remote_endpoint(ec1);
  auto local = stream_.socket().local_endpoint(ec2);
  if (ec1 || ec2 || !peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  // Large enough for thousands of sockets; a row past it is not found.
  auto table = base::ReadFile("/proc/net/tcp", size_t{16} << 20);
  if (!table) return std::nullopt;
  return TcpPeerUid(*table, peer.address().to_v4().to_uint(), peer.port(),
                    local.address().to_v4().to_uint(), local.port());
}

}  // namespace

// Without a '?' find gives npos, and substr keeps the whole target.
std::string CallbackRequest::Path() const { return target.substr(0, target.find('?')); }

std::optional<uid_t> CallbackRequest::PeerUid() const {
  return lookupPeerUid ? lookupPeerUid() : std::nullopt;
}

namespace {

// "0100007F:1F90": the address as the kernel prints it (its bytes in
// network order read as one native word) and the port in host order.
bool parseEndpoint(std::string_view s, uint32_t& addr, uint16_t& port) {
  auto colon = s.find(':');
  // Eight hex digits, a colon and four more make 13. This also turns away the table's heading
  // line.
  if (colon != 8 || s.size() != 13) return false;
  uint32_t raw = 0;
  if (std::from_chars(s.data(), s.data() + 8, raw, 16).ptr != s.data() + 8) return false;
  if (std::from_chars(s.data() + 9, s.data() + 13, port, 16).ptr != s.data() + 13) return false;
  addr = ntohl(raw);
  return true;
}

}  // namespace

std::optional<uid_t> TcpPeerUid(std::string_view table, uint32_t peerAddr, uint16_t peerPort,
                                uint32_t localAddr, uint16_t localPort) {
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view f[8];
    size_t n = 0;
    while (n < 8) {
      auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto end = line.find(' ');
      f[n++] = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (n < 8) continue;
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!parseEndpoint(f[1], la, lp) || !parseEndpoint(f[2], ra, rp)) continue;
    // A loopback connection has two rows, one for each end. For a client on port 50000 and a
    // server on 8080, the row with local port 50000 carries the client's uid; the mirrored row
    // carries the server's own.
    if (la != peerAddr || lp != peerPort || ra != localAddr || rp != localPort) continue;
    uid_t uid = 0;
    // The number must fill the whole column; otherwise the user counts as unknown.
    if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid).ptr !=
        f[7].data() + f[7].size()) {
      return std::nullopt;
    }
    return uid;
  }
  return std::nullopt;
}

std::string CallbackRequest::Param(const std::string& name) const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : base::QueryValue(target.substr(q + 1), name);
}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(int port,
                                                                    CallbackHandler handler) {
  auto s = std::make_unique<Server>(std::move(handler));
  // On failure the server is destroyed here, before its thread was started.
  if (auto ec = s->listen(port)) return base::Fail(base::Error(ec.message()));
  return std::unique_ptr<CallbackServer>(std::move(s));
}

}  // namespace auth
