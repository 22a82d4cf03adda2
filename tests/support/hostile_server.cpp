/*
 * Listens on a loopback port picked by the system and plays a script to whoever connects, to try a
 * client against a misbehaving service. One thread accepts, and each connection gets a thread
 * running serve, where Beast does the handshake and the reading while scripted frames go straight
 * to the descriptor through Conn::send. What clients do is noted in events_, which WaitFor polls.
 * The destructor ends the connections through Conn::end and then joins their threads.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shared by serve, its repeater threads and the destructor. Writing has a mutex of its own so that
// end can shut the socket down while a send is blocked, which makes that send fail.
struct HostileServer::Conn {
  int fd = -1;
  std::mutex writeMu;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu

  // Writes a whole frame; false once the connection is gone.
  bool send(const Frame& f) {
    std::string wire;
    wire.push_back(static_cast<char>(0x80 | f.opcode));
    size_t n = f.payload.size();
    // A length below 126 fits in one byte, one up to 65535 follows a 126 in two bytes, and a
    // larger one follows a 127 in eight, highest byte first. A payload of 300 bytes gives 126, 1,
    // 44.
    if (n < 126) {
      wire.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      wire.push_back(126);
      wire.push_back(static_cast<char>(n >> 8));
      wire.push_back(static_cast<char>(n & 0xFF));
    } else {
      wire.push_back(127);
      for (int i = 7; i >= 0; --i) wire.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    wire += f.payload;
    std::lock_guard<std::mutex> l(writeMu);
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t w = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  // Once only: after the first call the descriptor may be closed and reused.
  void end() {
    {
      // The shutdown stays under the lock: a second caller returns only after it is done, so serve
      // cannot close the descriptor in between.
      std::lock_guard<std::mutex> l(mu);
      if (ended) return;
      ended = true;
      ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
  }

  // Sleeps d; false when the connection ended meanwhile.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    return !cv.wait_for(l, d, [&] { return ended; });
  }
  void waitEnd() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ended; });
  }
};

// The code goes highest byte first: 1000 becomes 0x03 0xE8.
HostileServer::Frame HostileServer::Close(int code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return {8, p};
}

HostileServer::HostileServer(Script script, std::vector<Script> first)
    : script_(std::move(script)), first_(std::move(first)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 tells the test the server could not listen.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listenFd_, 16) == 0 &&
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  // Started after listen, so a client can connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileServer::~HostileServer() {
  stopping_.store(true);
  ::shutdown(listenFd_, SHUT_RDWR);
  // With the acceptor joined, no connection can be added after the ones ended below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) c->end();
    // Taken out so that they can be joined without mu_, which the threads need for their last
    // note.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::string HostileServer::URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v2"; }

std::vector<std::string> HostileServer::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

bool HostileServer::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                            std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // pred gets a copy and runs without mu_ held, at least once even when limit is 0.
    if (pred(Events())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostileServer::note(std::string e) {
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back(std::move(e));
}

void HostileServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    conns_.push_back(c);
    size_t n = accepted_++;
    // With one entry in first_, connection 0 follows it and later ones follow script_. Both
    // outlive the threads, which the destructor joins, so a reference is enough.
    const Script& script = n < first_.size() ? first_[n] : script_;
    threads_.emplace_back([this, c, &script] { serve(c, script); });
  }
}

void HostileServer::serve(std::shared_ptr<Conn> c, const Script& script) {
  note("connect");
  asio::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  // sock takes over the descriptor and closes it when serve returns, by which time finish has
  // called end.
  sock.assign(tcp::v4(), c->fd, ec);
  std::vector<std::thread> repeaters;
  // end comes first: it wakes the sleeping repeaters and makes their sends fail, without which the
  // joins would hang.
  auto finish = [&] {
    c->end();
    for (auto& t : repeaters) t.join();
    note("gone");
  };

  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(sock, buf, req, ec);
  if (ec) return finish();
  if (script.httpStatus) {
    http::response<http::string_body> res{static_cast<http::status>(script.httpStatus), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused\n";
    res.prepare_payload();
    http::write(sock, res, ec);
    return finish();
  }
  websocket::stream<tcp::socket&> ws(sock);
  ws.accept(req, ec);
  if (ec) return finish();

  int audio = 0;
  // Runs the steps for an event; false when the connection must stop being read.
  auto run = [&](On on) {
    for (const auto& st : script.steps) {
      // An audio step fires on a single message: with count 3 it runs after the third and not
      // after the fourth.
      if (st.on != on || (on == On::Audio && st.count != audio)) continue;
      for (int i = 0; i < st.repeat; ++i) {
        for (const auto& f : st.send) {
          if (!c->send(f)) return false;
        }
      }
      if (st.every.count() > 0) {
        repeaters.emplace_back([c, st] {
          while (c->sleep(st.every)) {
            for (const auto& f : st.send) {
              if (!c->send(f)) return;
            }
          }
        });
      }
      if (st.then == Then::Drop) return false;
      if (st.then == Then::Hold) {
        // Nothing is read while held, so a client that leaves goes unnoticed and the wait lasts
        // until the destructor calls end. Repeaters already started keep sending.
        c->waitEnd();
        return false;
      }
    }
    return true;
  };

  for (;;) {
    beast::flat_buffer msg;
    ws.read(msg, ec);
    // A client that closes properly leaves its code here; a connection that merely breaks leaves
    // just "gone".
    if (ec == websocket::error::closed) {
      note("close:" + std::to_string(ws.reason().code));
      break;
    }
    if (ec) break;
    std::string data = beast::buffers_to_string(msg.data());
    if (!ws.got_text()) {
      note("binary:" + std::to_string(data.size()));
      ++audio;
      if (!run(On::Audio)) break;
      continue;
    }
    note("text:" + data);
    // Exceptions are off, so bad JSON gives a value that is not an object and name stays empty:
    // the text is noted but runs no step.
    auto j = nlohmann::json::parse(data, nullptr, false);
    std::string name = j.is_object() && j.value("message", nlohmann::json()).is_string()
                           ? j["message"].get<std::string>()
                           : "";
    if (name == "StartRecognition" && !run(On::Start)) break;
    if (name == "EndOfStream" && !run(On::End)) break;
  }
  finish();
}

}  // namespace testsupport
