// The only file of the service that includes Beast.
#include "localsvc/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
// With sanitizers, g++ 12 warns inside Beast's HTTP parser about a
// boost::optional it cannot see initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <list>

#include "base/log.h"
#include "base/text.h"

namespace localsvc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// 1 << 20 is 1,048,576 bytes. A longer message makes the read fail rather than growing the buffer
// further.
constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxBody = 1 << 20;
constexpr uint32_t kMaxHeader = 16 * 1024;

using Clock = std::chrono::steady_clock;

// The steady clock keeps deadlines unaffected by changes to the wall clock, and a plain integer
// fits in an atomic.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// When a connection's current wait must be over; the watchdog shuts the
// socket down then, which ends any blocked read or write on it.
struct Deadline {
  std::atomic<int64_t> at{0};  // steady clock in ns; 0: no wait in progress
  // Set before the socket is shut down, so the thread this wakes can tell a timeout from another
  // error. It is not cleared: the connection is over by then.
  std::atomic<bool> expired{false};

  // Replaces any earlier deadline. The time counts from this call, so 5000 ms armed at second 2
  // ends at second 7.
  void Arm(std::chrono::milliseconds d) {
    at.store(nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  void Disarm() { at.store(0); }
};

void configure(http::request_parser<http::string_body>& p) {
  p.body_limit(kMaxBody);
  p.header_limit(kMaxHeader);
}

// Arms the deadline around each blocking call and disarms it after, so time the handler spends
// between calls does not count. It holds references only: the stream and the deadline must outlive
// it.
class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(websocket::stream<tcp::socket>& ws, Deadline& deadline,
                 std::chrono::milliseconds idle)
      : ws_(ws), deadline_(deadline), idle_(idle) {}

  base::Result<Message> Read() override {
    beast::flat_buffer buf;
    error_code ec;
    deadline_.Arm(idle_);
    ws_.read(buf, ec);
    deadline_.Disarm();
    if (ec) {
      // The stream has a close reason only when a close frame ended the read; after other errors
      // the code stays -1.
      if (ec == websocket::error::closed) peerCode_ = ws_.reason().code;
      // The watchdog's shutdown looks like an ordinary connection error here, so the flag is asked
      // before the error text is used.
      if (deadline_.expired.load()) {
        return base::Fail(base::Errorf("no message for {} ms", idle_.count()));
      }
      return base::Fail(base::Error(ec.message()));
    }
    return Message{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }
  base::Result<void> WriteText(std::string_view data) override { return write(false, data); }
  base::Result<void> WriteBinary(std::string_view data) override { return write(true, data); }

  void Close(uint16_t code, std::string_view reason) override {
    error_code ec;
    if (!ws_.is_open()) return;
    // The closing handshake waits for the client's answer: bounded too.
    deadline_.Arm(idle_);
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                      beast::string_view(reason.data(), reason.size())),
              ec);
    deadline_.Disarm();
  }
  void Drop() override {
    error_code ec;
    // Closing alone would not end the connection, because the duplicate descriptor in Conn still
    // holds the socket open. The shutdown acts on the socket itself.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  int PeerCloseCode() const override { return peerCode_; }
  void OnPeerClose(std::function<void()> f) override {
    // The callback also sees pings and pongs, hence the test of the kind. It runs inside a read,
    // so without a pending read a close frame goes unnoticed.
    ws_.control_callback([f = std::move(f)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) f();
    });
  }

 private:
  base::Result<void> write(bool binary, std::string_view data) {
    error_code ec;
    // The frame type is a setting of the stream that lasts until changed, so it is set before each
    // write.
    ws_.binary(binary);
    deadline_.Arm(idle_);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    deadline_.Disarm();
    if (ec) {
      if (deadline_.expired.load()) {
        return base::Fail(base::Errorf("the client took nothing for {} ms", idle_.count()));
      }
      return base::Fail(base::Error(ec.message()));
    }
    return base::Ok();
  }
  websocket::stream<tcp::socket>& ws_;
  Deadline& deadline_;
  std::chrono::milliseconds idle_;
  int peerCode_ = -1;
};

// Copies everything out of the parsed request, so the result does not depend on the parser. When a
// header is repeated, the last value wins.
Request toRequest(const http::request<http::string_body>& req, const std::string& peer) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // "/v2?a=1" gives "/v2". Without a question mark find returns npos and substr keeps the whole
  // target.
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& f : req) {
    std::string name(f.name_string());
    // tolower is undefined for negative values, which a plain char can hold; hence the cast.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = req.body();
  r.peer = peer;
  r.webSocketUpgrade = websocket::is_upgrade(req);
  return r;
}

http::response<http::string_body> toBeast(const Response& res, unsigned version, bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  out.set(http::field::server, "kelo-localsvc");
  out.set(http::field::content_type, res.contentType);
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.keep_alive(keepAlive);
  out.body() = res.body;
  // Works out Content-Length from the body, so it has to come after the body is set.
  out.prepare_payload();
  return out;
}

// Sends each piece as one chunk under its own deadline. The first failed write is remembered, and
// later calls return false without touching the socket.
class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(tcp::socket& sock, Deadline& deadline, std::chrono::milliseconds idle)
      : sock_(sock), deadline_(deadline), idle_(idle) {}
  bool Write(std::string_view piece) override {
    if (failed_) return false;
    if (piece.empty()) return true;  // an empty chunk would end the body
    error_code ec;
    deadline_.Arm(idle_);
    asio::write(sock_, http::make_chunk(asio::buffer(piece.data(), piece.size())), ec);
    deadline_.Disarm();
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }
  // Sends the closing chunk that tells the client the body is complete. Nothing may be written
  // after it.
  bool Finish() {
    if (failed_) return false;
    error_code ec;
    deadline_.Arm(idle_);
    asio::write(sock_, http::make_chunk_last(), ec);
    deadline_.Disarm();
    return !ec;
  }

 private:
  tcp::socket& sock_;
  Deadline& deadline_;
  std::chrono::milliseconds idle_;
  bool failed_ = false;
};

// Sends the header alone first, then lets the handler produce the body through a ChunkWriter. The
// deadline covers each write but not the time the handler takes between pieces.
void writeStreamed(tcp::socket& sock, const Response& res, unsigned version, Deadline& deadline,
                   std::chrono::milliseconds idle) {
  http::response<http::empty_body> head{static_cast<http::status>(res.status), version};
  head.set(http::field::server, "kelo-localsvc");
  head.set(http::field::content_type, res.contentType);
  for (const auto& [k, v] : res.headers) head.set(k, v);
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> sr{head};
  error_code ec;
  deadline.Arm(idle);
  http::write_header(sock, sr, ec);
  deadline.Disarm();
  if (ec) return;
  ChunkWriter w(sock, deadline, idle);
  if (res.stream(w)) w.Finish();
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view raw) {
  http::request_parser<http::string_body> parser;
  configure(parser);
  error_code ec;
  size_t used = 0;
  // One put may take only part of the input, so the rest is fed from the used offset on until the
  // parser is done, fails or asks for more.
  while (!ec && !parser.is_done() && used < raw.size()) {
    used += parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec == http::error::need_more) break;
  }
  if (!ec && !parser.is_done()) {
    parser.put_eof(ec);
    if (!ec && !parser.is_done()) ec = http::error::partial_message;
  }
  // need_more is let through here because it only means the input ended early; the check below
  // reports that.
  if (ec && ec != http::error::need_more) return base::Fail(base::Error(ec.message()));
  if (!parser.is_done()) return base::Fail("incomplete request");
  return toRequest(parser.get(), "fuzz");
}

struct Server::Impl {
  explicit Impl(ServerLimits l) : limits(l) {}

  ServerLimits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  struct HttpRoute {
    HttpHandler handler;
    ErrorBody errorBody;
  };
  std::map<std::string, HttpRoute> http;
  std::map<std::string, WebSocketRoute> ws;
  std::atomic<bool> stopping{false};

  struct Conn {
    // A duplicate of the socket, for shutdown(2) from other threads: the
    // socket and this number stay valid until done, even after the serving
    // thread closed its own descriptor, so no later connection is hit.
    int fd = -1;
    bool refuse = false;  // over the limit: only told so
    Deadline deadline;
    std::thread thread;
    std::atomic<bool> done{false};
    // Guarded by mu: waiting for a request (the first, or the next on a
    // kept-alive connection) since waitingSince; evicted once another
    // connection took its place.
    bool waiting = true;
    bool keptAlive = false;
    bool evicted = false;
    int64_t waitingSince = 0;
  };
  std::mutex mu;
  std::list<Conn> conns;   // guarded by mu
  size_t live = 0;         // conns not done; guarded by mu
  size_t serving = 0;      // of those, neither refused nor evicted; guarded by mu
  size_t refusingNow = 0;  // of those, refused; guarded by mu

  // Ends the connection that has waited longest for a request, kept-alive
  // ones first; false when every connection is busy. Caller holds mu.
  bool evictIdle();
  // Whether c may go on reading; false once it was evicted.
  bool setWaiting(Conn& c, bool waiting);

  std::mutex watchMu;
  std::condition_variable watchCv;

  void serveConn(tcp::socket sock, Conn& c);
  // Answers 413 to a request whose body is over the limit.
  void refuseBody(tcp::socket& sock, const http::request<http::string_body>& req,
                  Deadline& deadline);
  void reap(bool all);
  void watch();
};

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
// Shutdown comes first: it wakes threads blocked on their clients, which reap would otherwise wait
// for.
Server::~Server() {
  Shutdown();
  impl_->reap(true);
}

void Server::Handle(std::string path, HttpHandler handler, ErrorBody errorBody) {
  impl_->http[std::move(path)] = Impl::HttpRoute{std::move(handler), std::move(errorBody)};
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
  // Asked from the socket, since with port 0 the system chose the number.
  return a.local_endpoint().port();
}

void Server::Serve() {
  std::thread watchdog([this] { impl_->watch(); });
  const auto& lim = impl_->limits;
  for (;;) {
    tcp::socket sock(impl_->ioc);
    error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (impl_->stopping.load()) break;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Checked again under the lock, so Shutdown sees every connection added.
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->stopping.load()) break;
    if (impl_->serving >= lim.maxConnections) impl_->evictIdle();
    bool refuse = impl_->serving >= lim.maxConnections;
    // Evicted connections are on their way out; they still hold a thread.
    if ((refuse && impl_->refusingNow >= lim.refusing) ||
        impl_->live >= 2 * lim.maxConnections + lim.refusing) {
      base::Logf("refused a connection at once: {} open", impl_->live);
      continue;  // the socket closes as it goes
    }
    int fd = ::dup(sock.native_handle());
    if (fd < 0) continue;
    auto& c = impl_->conns.emplace_back();
    c.fd = fd;
    c.refuse = refuse;
    c.waitingSince = nowNs();
    c.deadline.Arm(lim.handshake);
    ++impl_->live;
    ++(refuse ? impl_->refusingNow : impl_->serving);
    c.thread = std::thread([this, s = std::move(sock), &c]() mutable {
      try {
        impl_->serveConn(std::move(s), c);
      } catch (const std::exception& e) {
        base::Logf("connection failed: {}", base::text::ForTerminal(e.what()));
      }
      std::lock_guard<std::mutex> l(impl_->mu);
      ::shutdown(c.fd, SHUT_RDWR);
      ::close(c.fd);
      --impl_->live;
      if (c.refuse) {
        --impl_->refusingNow;
      } else if (!c.evicted) {
        --impl_->serving;
      }
      c.done.store(true);
    });
  }
  {
    std::lock_guard<std::mutex> l(impl_->watchMu);
    impl_->watchCv.notify_all();
  }
  watchdog.join();
  impl_->reap(true);
}

void Server::Shutdown() {
  // Only the first call does the work; the destructor calls this again after an explicit Shutdown.
  if (impl_->stopping.exchange(true)) return;
  // shutdown(2) on the descriptors wakes the threads blocked on them.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (auto& c : impl_->conns) {
      if (!c.done.load()) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Taking the lock keeps the notification from falling between the watchdog's test of stopping
  // and its sleep, where it would be lost.
  std::lock_guard<std::mutex> l(impl_->watchMu);
  impl_->watchCv.notify_all();
}

// Wakes every 50 ms to end overdue waits and collect finished threads. A deadline can therefore be
// noticed about 50 ms late.
void Server::Impl::watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(watchMu);
      watchCv.wait_for(l, std::chrono::milliseconds(50), [this] { return stopping.load(); });
      if (stopping.load()) return;
    }
    int64_t now = nowNs();
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto& c : conns) {
        int64_t at = c.deadline.at.load();
        if (at == 0 || at > now || c.done.load()) continue;
        // The flag goes up before the shutdown, as the blocked thread may wake at once and read
        // it.
        c.deadline.expired.store(true);
        c.deadline.Disarm();
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    reap(false);
  }
}

bool Server::Impl::evictIdle() {
  Conn* pick = nullptr;
  for (auto& c : conns) {
    if (c.done.load() || c.refuse || c.evicted || !c.waiting) continue;
    if (pick == nullptr || (c.keptAlive && !pick->keptAlive) ||
        (c.keptAlive == pick->keptAlive && c.waitingSince < pick->waitingSince)) {
      pick = &c;
    }
  }
  if (pick == nullptr) return false;
  pick->evicted = true;
  --serving;
  ::shutdown(pick->fd, SHUT_RDWR);
  return true;
}

bool Server::Impl::setWaiting(Conn& c, bool waiting) {
  std::lock_guard<std::mutex> l(mu);
  c.waiting = waiting;
  if (waiting) {
    c.keptAlive = true;
    c.waitingSince = nowNs();
  }
  return !c.evicted;
}

// Moves entries out under the lock and joins them after releasing it: an ending thread needs mu
// itself, so joining with it held would deadlock. With all set, running threads are waited for
// too.
void Server::Impl::reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || it->done.load()) {
        // splice relinks the node without moving the entry, so a running thread's reference stays
        // valid. The iterator steps on before its node changes lists.
        finished.splice(finished.end(), conns, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c.thread.join();
}

void Server::Impl::refuseBody(tcp::socket& sock, const http::request<http::string_body>& req,
                              Deadline& deadline) {
  std::string target(req.target());
  std::string message = "request body over " + std::to_string(kMaxBody) + " bytes";
  Response res{413,
               "application/json",
               R"({"error":"request_too_large","error_description":")" + message + "\"}\n",
               {}};
  if (auto h = http.find(target.substr(0, target.find('?')));
      h != http.end() && h->second.errorBody) {
    res = h->second.errorBody(413, message);
  }
  error_code ec;
  deadline.Arm(limits.handshake);
  http::write(sock, toBeast(res, req.version(), false), ec);
  // The client may still be sending its body. Closing with it unread would
  // reset the connection and could lose the answer, so what comes is read
  // and dropped first, for a bounded time and amount.
  if (!ec) sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> scratch{};
  for (size_t drained = 0; !ec && drained < 4 * kMaxBody;) {
    drained += sock.read_some(asio::buffer(scratch), ec);
  }
  deadline.Disarm();
}

void Server::Impl::serveConn(tcp::socket sock, Conn& c) {
  error_code ec;
  std::string peer = "?";
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  auto timedOut = [&] {
    if (c.deadline.expired.load()) {
      base::Logf("{}: no complete request within {} ms", peer, limits.handshake.count());
    }
  };
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    configure(parser);
    if (!first && !setWaiting(c, true)) return;
    http::read(sock, buf, parser, ec);
    if (!setWaiting(c, false)) {
      base::Logf("{}: closed while waiting, for a new connection", peer);
      return;
    }
    // The header is read whole before the body's size is known to be over.
    if (ec == http::error::body_limit) {
      base::Logf("{}: refused a body over {} bytes", peer, kMaxBody);
      return refuseBody(sock, parser.get(), c.deadline);
    }
    if (ec) return timedOut();
    auto& req = parser.get();
    Request r = toRequest(req, peer);
    bool keepAlive = req.keep_alive();

    if (auto route = ws.find(r.path); route != ws.end()) {
      if (!r.webSocketUpgrade) {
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
      c.deadline.Disarm();
      if (ec) return timedOut();
      // A refused client gets only the time of a handshake to take its answer.
      BeastWebSocket w(stream, c.deadline, c.refuse ? limits.handshake : limits.idle);
      if (!c.refuse) {
        route->second.serve(r, w);
      } else if (route->second.refuse) {
        route->second.refuse(r, w);
      }
      return;
    }

    Response res;
    if (c.refuse) {
      res = Response{503, "text/plain", "too many connections\n", {}};
      keepAlive = false;
    } else if (auto h = http.find(r.path); h != http.end()) {
      // A handler bounds its own time (a scripted delay may be long).
      c.deadline.Disarm();
      res = h->second.handler(r);
      c.deadline.Arm(limits.handshake);
    } else {
      res = Response{404, "text/plain", "not found\n", {}};
    }
    if (res.stream) {
      c.deadline.Disarm();
      writeStreamed(sock, res, req.version(), c.deadline, limits.idle);
      return;
    }
    http::write(sock, toBeast(res, req.version(), keepAlive), ec);
    if (ec || !keepAlive) return;
    c.deadline.Arm(limits.handshake);
  }
}

}  // namespace localsvc
