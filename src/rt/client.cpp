// The socket side of the client. Every Beast operation is started and
// completed on the session's single I/O thread; the public calls hand work to
// it and wait for the result, so Beast sees at most one read, one write and
// one close at a time.
#include "rt/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <bit>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "rt/protocol.h"

namespace rt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const base::Sentinel ErrBadURL{"rt: bad URL"};
const base::Sentinel ErrRefused{"rt: connection refused"};
const base::Sentinel ErrUnauthorized{"rt: unauthorized"};
const base::Sentinel ErrServer{"rt: server error"};
const base::Sentinel ErrStalled{"rt: stalled"};

namespace {

// How long Close waits for the server to answer the closing handshake before
// it drops the connection.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// The same after a failed set-up, where the server has already misbehaved.
constexpr auto kSetupCloseTimeout = std::chrono::seconds(1);
// How often a pending read checks whether Beast has given up on the
// connection (see WsTransport::watchRead).
constexpr auto kReadWatch = std::chrono::milliseconds(50);

struct ParsedURL {
  bool tls = false;
  std::string host;        // for name resolution and SNI, without brackets
  std::string port;        // service name or number
  std::string hostHeader;  // the URL's authority, as the Host header carries it
  std::string target;      // path and query
};

std::optional<ParsedURL> parseURL(std::string_view url) {
  ParsedURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    u.tls = false;
  } else if (scheme == "wss") {
    u.tls = true;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  u.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

const char* closeCodeName(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return "";
  }
}

// The outcome of one operation on the I/O thread; data carries a read
// message's payload or a fuller account of a failure.
struct OpResult {
  error_code ec;
  std::string data;
  const base::Sentinel* kind = nullptr;  // for failures a caller explains
};
using Done = std::function<void(OpResult)>;

// The parts of a WebSocket the session needs, over plain TCP or TLS. Every
// member runs on the I/O thread only.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void dial(const ParsedURL& u, const std::string& key, Done done) = 0;
  virtual void write(bool binary, std::string_view data, Done done) = 0;
  virtual void read(Done done) = 0;
  virtual void close(uint16_t code, Done done) = 0;
  virtual void abort() = 0;
};

template <bool kTLS>
class WsTransport final : public Transport {
  using Next = std::conditional_t<kTLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit WsTransport(asio::io_context& ioc) : resolver_(ioc), watch_(ioc) {
    if constexpr (kTLS) {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc, *tls_);
    } else {
      ws_.emplace(ioc);
    }
  }

  void dial(const ParsedURL& u, const std::string& key, Done done) override {
    url_ = u;
    key_ = key;
    done_ = std::move(done);
    resolver_.async_resolve(url_.host, url_.port,
                            [this](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return finishDial(ec);
                              onResolved(results);
                            });
  }

  void write(bool binary, std::string_view data, Done done) override {
    writing_ = true;
    ws_->binary(binary);
    ws_->async_write(asio::buffer(data.data(), data.size()),
                     [this, done = std::move(done)](error_code ec, size_t) {
                       writing_ = false;
                       done({ec, ec ? describe(ec) : ""});
                     });
  }

  void read(Done done) override {
    ws_->async_read(buf_, [this, done = std::move(done)](error_code ec, size_t) {
      watch_.cancel();
      if (ec) {
        if (peerFailed_) return done({ec, peerFailure()});
        return done({ec, describe(ec)});
      }
      std::string payload = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      done({ec, std::move(payload)});
    });
    watchRead();
  }

  void close(uint16_t code, Done done) override {
    // A close may not overlap a write; with one in flight (a peer that
    // stopped reading) dropping the connection is the only way out.
    if (closing_ || writing_ || !ws_->is_open()) {
      abort();
      return done({});
    }
    closing_ = true;
    ws_->async_close(websocket::close_reason(code), [this, done = std::move(done)](error_code ec) {
      abort();
      done({ec, ec ? describe(ec) : ""});
    });
  }

  void abort() override {
    error_code ignored;
    resolver_.cancel();
    watch_.cancel();
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  // After the server's close frame, or a frame Beast refuses (text that is
  // not UTF-8, a bad header, a message over the limit), Beast answers with
  // its own close frame and then waits, with no time limit, for the server
  // to end the TCP connection. A server that holds it open would keep the
  // read pending for good: once the stream has left the open state the
  // connection is dropped instead, and the read fails at once.
  void watchRead() {
    watch_.expires_after(kReadWatch);
    watch_.async_wait([this](error_code ec) {
      if (ec) return;
      if (ws_->is_open() || closing_) return watchRead();
      peerFailed_ = true;
      abort();
    });
  }

  std::string peerFailure() {
    if (peerClosed_) return describe(websocket::error::closed);
    return "websocket: invalid message from the server";
  }

  void onResolved(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(*ws_).async_connect(
        results, [this](error_code ec, const tcp::endpoint&) {
          if (ec) return finishDial(ec);
          // Small messages must not wait for delayed acknowledgements.
          error_code ignored;
          beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
          if constexpr (kTLS) {
            if (!SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), url_.host.c_str())) {
              return finishDial(
                  error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            }
            ws_->next_layer().set_verify_callback(ssl::host_name_verification(url_.host));
            ws_->next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec) {
              if (ec) return finishDial(ec);
              upgrade();
            });
          } else {
            upgrade();
          }
        });
  }

  void upgrade() {
    ws_->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + key_);
    }));
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    pmd.client_no_context_takeover = true;
    pmd.server_no_context_takeover = true;
    ws_->set_option(pmd);
    ws_->read_message_max(kReadLimit);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peerClosed_ = true;
    });
    ws_->async_handshake(res_, url_.hostHeader, url_.target, [this](error_code ec) {
      key_.clear();
      if (!ec) {
        // From now on only the closing handshake has a time limit.
        websocket::stream_base::timeout t;
        t.handshake_timeout = kCloseTimeout;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_->set_option(t);
      }
      finishDial(ec);
    });
  }

  void finishDial(error_code ec) {
    OpResult r{ec, "", nullptr};
    if (ec == websocket::error::upgrade_declined) {
      r.data = fmt::format("websocket: bad handshake (HTTP {} {})", res_.result_int(),
                           std::string(res_.reason()));
      if (res_.result() == http::status::unauthorized || res_.result() == http::status::forbidden)
        r.kind = &ErrUnauthorized;
    } else if (ec) {
      r.data = describe(ec);
      if (ec == asio::error::connection_refused) r.kind = &ErrRefused;
    }
    Done done = std::move(done_);
    done(std::move(r));
  }

  std::string describe(error_code ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws_->reason();
      std::string s = fmt::format("websocket: close {}", r.code);
      if (const char* name = closeCodeName(r.code); *name) s += fmt::format(" ({})", name);
      if (!r.reason.empty())
        s += fmt::format(": {}", std::string(r.reason.data(), r.reason.size()));
      return s;
    }
    return ec.message();
  }

  std::optional<ssl::context> tls_;
  std::optional<websocket::stream<Next>> ws_;
  tcp::resolver resolver_;
  ParsedURL url_;
  std::string key_;
  Done done_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  asio::steady_timer watch_;
  bool writing_ = false;
  bool closing_ = false;
  bool peerClosed_ = false;  // the server's close frame arrived
  bool peerFailed_ = false;  // the connection was dropped by watchRead
};

}  // namespace

// The WebSocket and the one thread that drives it.
class Session::Conn {
 public:
  explicit Conn(bool tls)
      : work_(asio::make_work_guard(ioc_)),
        transport_(tls ? std::unique_ptr<Transport>(new WsTransport<true>(ioc_))
                       : std::unique_ptr<Transport>(new WsTransport<false>(ioc_))),
        thread_([this] { ioc_.run(); }) {}

  // Stops the loop as well: a Beast timer still pending after the
  // connection was dropped (a closing handshake's) would otherwise keep the
  // thread, and the caller, waiting until it expires.
  ~Conn() {
    asio::post(ioc_, [this] {
      transport_->abort();
      ioc_.stop();
    });
    work_.reset();
    thread_.join();
  }

  // Starts an operation on the I/O thread and waits for its outcome. When
  // ctx ends first the connection is dropped, the operation's own completion
  // awaited, and false returned.
  bool run(const base::Context& ctx, std::function<void(Done)> start, OpResult& out) {
    auto ch = begin(std::move(start));
    bool ended = false;
    base::Select()
        .Receive(*ch, [&](std::optional<OpResult> r) { out = std::move(*r); })
        .Done(ctx, [&] { ended = true; })
        .Wait();
    if (!ended) return true;
    abort(*ch);
    return false;
  }

  // Starts an operation on the I/O thread; its outcome arrives on the channel.
  std::shared_ptr<base::Channel<OpResult>> begin(std::function<void(Done)> start) {
    auto ch = std::make_shared<base::Channel<OpResult>>(1);
    asio::post(ioc_, [start = std::move(start), ch] {
      start([ch](OpResult r) { ch->TrySend(std::move(r)); });
    });
    return ch;
  }

  // Drops the connection and waits for the operation begun on ch to end.
  void abort(base::Channel<OpResult>& ch) {
    asio::post(ioc_, [this] { transport_->abort(); });
    ch.Receive();
  }

  OpResult run(std::function<void(Done)> start) {
    OpResult r;
    run(base::Context::Background(), std::move(start), r);
    return r;
  }

  Transport& transport() { return *transport_; }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<Transport> transport_;
  std::thread thread_;
};

namespace {

// The service's own word for a key it does not accept, in either spelling.
bool refusedKey(std::string_view code) {
  return code == "not_authorised" || code == "not_authorized";
}

base::Error ctxError(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : base::Error("context canceled");
}

}  // namespace

Session::Session(std::unique_ptr<Conn> conn, const Limits& limits)
    : conn_(std::move(conn)), limits_(limits) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  readCtx_ = ctx;
  stopReading_ = cancel;
}

Session::~Session() { Close(); }

base::Result<std::unique_ptr<Session>> Session::NewSession(
    const base::Context& ctx, std::string_view key, std::string_view url, std::string_view language,
    const std::vector<AdditionalVocab>& vocab, double maxDelay, const Limits& limits) {
  std::string dialPrefix = fmt::format("dial {}", base::RedactURL(url));
  auto u = parseURL(url);
  if (!u) {
    return base::Fail(
        base::Wrap(dialPrefix, base::Error::Tagged("malformed ws or wss URL", ErrBadURL)));
  }

  auto conn = std::make_unique<Conn>(u->tls);
  Transport& t = conn->transport();
  std::string k(key);
  OpResult r;
  if (!conn->run(
          ctx, [&](Done done) { t.dial(*u, k, std::move(done)); }, r)) {
    return base::Fail(base::Wrap(dialPrefix, ctxError(ctx)));
  }
  if (r.ec) {
    base::Error cause = r.kind ? base::Error::Tagged(r.data, *r.kind) : base::Error(r.data);
    return base::Fail(base::Wrap(dialPrefix, std::move(cause)));
  }

  std::unique_ptr<Session> s(new Session(std::move(conn), limits));
  auto fail = [&](std::string_view step, base::Error cause) {
    // A server that failed the set-up gets a moment to answer the close, no more.
    auto [closeCtx, cancelClose] =
        base::WithTimeout(base::Context::Background(), kSetupCloseTimeout);
    OpResult ignored;
    s->conn_->run(
        closeCtx, [&](Done done) { s->conn_->transport().close(1011, std::move(done)); }, ignored);
    cancelClose();
    return base::Fail(base::Wrap(std::string(step), std::move(cause)));
  };

  auto start = startRecognitionJSON(language, vocab, maxDelay);
  if (!start) return fail("StartRecognition", start.error());
  if (!s->conn_->run(
          ctx, [&](Done done) { t.write(false, *start, std::move(done)); }, r)) {
    return fail("StartRecognition", ctxError(ctx));
  }
  if (r.ec) return fail("StartRecognition", base::Error(r.data));

  if (auto st = s->expectMessage(ctx, "RecognitionStarted"); !st) {
    return fail("RecognitionStarted", st.error());
  }
  s->reader_ = std::thread([p = s.get()] { p->readLoop(); });
  return s;
}

base::Result<void> Session::expectMessage(const base::Context& ctx, std::string_view name) {
  for (;;) {
    OpResult r;
    if (!conn_->run(
            ctx, [this](Done done) { conn_->transport().read(std::move(done)); }, r)) {
      return base::Fail(ctxError(ctx));
    }
    if (r.ec) return base::Fail(base::Error(r.data));
    auto m = decodeServerMsg(r.data);
    if (!m) continue;
    if (m->message == name) return base::Ok();
    if (m->message == "Error") {
      return base::Fail(base::Error::Tagged(fmt::format("server error {}: {}", m->code, m->reason),
                                            refusedKey(m->code) ? ErrUnauthorized : ErrServer));
    }
  }
}

void Session::readLoop() {
  std::optional<base::Error> cause;
  bool finishing = false;
  auto lastMessage = std::chrono::steady_clock::now();
  for (;;) {
    auto pending = conn_->begin([this](Done done) { conn_->transport().read(std::move(done)); });
    std::optional<OpResult> r;
    bool idle = false;
    while (!r && !idle) {
      base::Select sel;
      sel.Receive(*pending, [&](std::optional<OpResult> v) { r = std::move(v); });
      if (!finishing) {
        sel.Closed(finished_, [&] {
          finishing = true;
          lastMessage = std::chrono::steady_clock::now();
        });
      } else {
        sel.After(lastMessage + limits_.finishIdle - std::chrono::steady_clock::now(),
                  [&] { idle = true; });
      }
      sel.Wait();
    }
    if (idle) {
      conn_->abort(*pending);
      cause =
          base::Error::Tagged(fmt::format("no message from the service for {} after EndOfStream",
                                          base::FormatDuration(limits_.finishIdle)),
                              ErrStalled);
      break;
    }
    if (r->ec) {
      cause = base::Error(r->data);
      break;
    }
    lastMessage = std::chrono::steady_clock::now();
    auto m = decodeServerMsg(r->data);
    if (!m) continue;
    std::shared_ptr<const RawMessageHook> hook;
    {
      std::lock_guard<std::mutex> l(hookMu_);
      hook = hook_;
    }
    if (hook) (*hook)(r->data);
    if (m->message == "AddTranscript") {
      bool stopped = false;
      for (auto& res : m->results) {
        auto tok = resultToken(std::move(res));
        if (!tok) continue;
        if (!tokens_.Send(readCtx_, std::move(*tok))) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    } else if (m->message == "EndOfTranscript") {
      break;
    } else if (m->message == "Error") {
      std::string line = fmt::format("[rt] error {}: {}\n", base::text::ForTerminal(m->code),
                                     base::text::ForTerminal(m->reason));
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      cause =
          base::Error::Tagged(fmt::format("server error {}: {}", m->code, m->reason), ErrServer);
      break;
    }
  }
  if (closing_.load()) cause.reset();  // our own Close ended it
  {
    std::lock_guard<std::mutex> l(causeMu_);
    endCause_ = std::move(cause);
  }
  tokens_.Close();
}

std::optional<base::Error> Session::EndCause() const {
  std::lock_guard<std::mutex> l(causeMu_);
  return endCause_;
}

base::Result<void> Session::write(const base::Context& ctx, bool binary, std::string_view data) {
  auto [limited, cancel] = base::WithTimeout(ctx, limits_.write);
  OpResult r;
  bool done = conn_->run(
      limited,
      [this, binary, data](Done d) { conn_->transport().write(binary, data, std::move(d)); }, r);
  cancel();
  if (done) {
    if (r.ec) return base::Fail(base::Error(r.data));
    return base::Ok();
  }
  if (ctx.Done()) return base::Fail(ctxError(ctx));
  return base::Fail(
      base::Error::Tagged(fmt::format("the service took no data for {}; connection dropped",
                                      base::FormatDuration(limits_.write)),
                          ErrStalled));
}

base::Result<void> Session::SendAudio(std::string_view bytes) {
  return SendAudio(base::Context::Background(), bytes);
}

base::Result<void> Session::SendAudio(const base::Context& ctx, std::string_view bytes) {
  seqNo_.fetch_add(1);
  return write(ctx, true, bytes);
}

base::Result<void> Session::SendAudio(std::span<const float> samples) {
  static_assert(std::endian::native == std::endian::little, "audio is sent as little-endian");
  return SendAudio(
      std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()));
}

base::Result<void> Session::Finish() { return Finish(base::Context::Background()); }

base::Result<void> Session::Finish(const base::Context& ctx) {
  std::string msg = endOfStreamJSON(seqNo_.load());
  auto st = write(ctx, false, msg);
  if (st) finished_.Close();
  return st;
}

void Session::Close() { Close(base::Context::Background()); }

void Session::Close(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  closing_.store(true);
  stopReading_();
  OpResult r;
  conn_->run(
      ctx, [this](Done done) { conn_->transport().close(1000, std::move(done)); }, r);
  if (reader_.joinable()) reader_.join();
  tokens_.Close();  // no-op unless the read loop never started
}

void Session::OnRawMessage(RawMessageHook hook) {
  auto p = hook ? std::make_shared<const RawMessageHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> l(hookMu_);
  hook_ = std::move(p);
}

}  // namespace rt
