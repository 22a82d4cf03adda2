// A recognition service on 127.0.0.1 that misbehaves on cue: it answers the
// WebSocket handshake (or refuses it with an HTTP status), then follows a
// script keyed on what the client sends. Frames go out byte for byte as the
// script gives them, so it can send what a well-behaved library never would:
// text that is not UTF-8, a close frame with the TCP connection held open,
// floods, or nothing at all.
//
//   testsupport::HostileServer srv({{On::Start, {HostileServer::Text(kStarted)}},
//                                   {On::End, {}, Then::Hold}});
//   ... point the client at srv.URL() ...
//   srv.WaitFor([](auto& events) { return ...; });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HostileServer {
 public:
  // One WebSocket frame, FIN set, as it goes on the wire (unmasked).
  struct Frame {
    int opcode = 1;  // 1 text, 2 binary, 8 close
    std::string payload;
  };
  static Frame Text(std::string s) { return {1, std::move(s)}; }
  static Frame Binary(std::string s) { return {2, std::move(s)}; }
  // A close frame; the TCP connection stays open unless the step drops it.
  static Frame Close(int code);

  enum class On { Start, Audio, End };
  enum class Then {
    Read,  // go on reading (the default)
    Hold,  // stop reading and answer nothing more, the connection held open
    Drop,  // end the TCP connection at once
  };
  struct Step {
    On on = On::Start;
    std::vector<Frame> send;
    Then then = Then::Read;
    int count = 1;   // On::Audio: after this many audio messages
    int repeat = 1;  // send the frames this many times (a flood)
    // When set, send the frames again every this often until the connection
    // ends (a server that never finishes), while reading goes on.
    std::chrono::milliseconds every{0};
  };
  struct Script {
    std::vector<Step> steps;
    int httpStatus = 0;  // non-zero: refuse the upgrade with this status
  };

  // The first connections follow `first`, one each in order, and later ones
  // `script`: a service that refuses a key, then takes another.
  explicit HostileServer(Script script, std::vector<Script> first = {});
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string URL() const;  // ws://127.0.0.1:PORT/v2
  int Port() const { return port_; }

  // What clients did, in order: "connect", "text:<payload>", "binary:<size>",
  // "close:<code>", "gone" (the connection ended).
  std::vector<std::string> Events() const;
  // Waits (bounded) until pred holds for the events; returns whether it did.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c, const Script& script);
  void note(std::string e);

  Script script_;
  std::vector<Script> first_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> events_;           // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;          // guarded by mu_
  size_t accepted_ = 0;                       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace testsupport
