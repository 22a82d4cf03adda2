// The real-time recognition client: one WebSocket conversation with the
// speech service per dictation.
//
//   auto s = rt::Session::NewSession(ctx, key, rt::DefaultURL(), "en", rt::KeloVocab(), 0.7);
//   if (!s) return s.error();            // "dial ...", "StartRecognition: ...", ...
//   (*s)->SendAudio(chunk);              // any number of times, from one thread
//   (*s)->Finish();                      // sends EndOfStream
//   while (auto tok = (*s)->Tokens().Receive()) { ... }   // until closed
//   (*s)->Close();                       // always, on every way out
//
// Threads: one caller thread writes (NewSession, SendAudio, Finish); any
// thread may Close, read Tokens and install the OnRawMessage hook; the
// session's own read thread fills Tokens. All socket work runs on one private I/O
// thread, so no two writes and no two reads ever overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "rt/vocab.h"
#include "transcript/token.h"

namespace rt {

// Server messages longer than this end the read loop.
inline constexpr size_t kReadLimit = 32768;
inline constexpr size_t kTokenQueueCapacity = 512;

// Kinds of failure a caller explains to the user; Is() sees them through any
// wrapping.
extern const base::Sentinel ErrBadURL;   // the URL is not a ws or wss URL
extern const base::Sentinel ErrRefused;  // nothing listens at the address
// The service refused the key: the handshake was answered 401 or 403, or
// the set-up was answered "Error" with the code not_authorised.
extern const base::Sentinel ErrUnauthorized;
extern const base::Sentinel ErrServer;   // the service answered "Error" (other codes)
extern const base::Sentinel ErrStalled;  // a time limit of Limits ran out

// How long the client waits for the server once connected. A server that
// stops reading or stops answering must not keep a dictation, and with it
// the hotkey, busy.
struct Limits {
  // A write the server does not take within this drops the connection.
  std::chrono::milliseconds write{5000};
  // Once Finish has sent EndOfStream: no message for this long ends the read
  // loop (and drops the connection).
  std::chrono::milliseconds finishIdle{5000};
};

class Session {
 public:
  using RawMessageHook = std::function<void(const std::string& raw)>;

  // Opens the connection to url ("ws://" or "wss://"; wss verifies the
  // server's certificate against the system's CA store) with the header
  // "Authorization: Bearer <key>" and a permessage-deflate offer, sends
  // StartRecognition and waits for RecognitionStarted. ctx bounds only this
  // set-up. Errors: "dial <url>: <cause>", "StartRecognition: <cause>",
  // "RecognitionStarted: <cause>" (a server "Error" gives the cause
  // "server error <code>: <reason>"); after a failed handshake the
  // connection is closed with status 1011.
  static base::Result<std::unique_ptr<Session>> NewSession(
      const base::Context& ctx, std::string_view key, std::string_view url,
      std::string_view language, const std::vector<AdditionalVocab>& vocab, double maxDelay,
      const Limits& limits = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes (as Close) and waits for the read thread.
  ~Session();

  // Counts the chunk (a failed send still counts), then sends it as one
  // binary message: raw mono 16 kHz little-endian float32 samples. Gives up,
  // dropping the connection, when ctx ends or the server has not taken the
  // message within Limits::write; once dropped, every write fails at once.
  base::Result<void> SendAudio(std::string_view bytes);
  base::Result<void> SendAudio(const base::Context& ctx, std::string_view bytes);
  base::Result<void> SendAudio(std::span<const float> samples);

  // Sends EndOfStream with last_seq_no = the number of SendAudio calls so
  // far, bounded as SendAudio. Send no audio after it. Tokens keep arriving
  // until the server's EndOfTranscript closes the queue, or until no message
  // came for Limits::finishIdle.
  base::Result<void> Finish();
  base::Result<void> Finish(const base::Context& ctx);

  // Closing handshake with status 1000 and an empty reason; the read loop
  // ends and Tokens is closed. Safe in any state, from any thread (a write
  // in progress then fails), more than once, and after the server or the
  // network ended the connection. The handshake waits at most 5 s for the
  // server, or until ctx ends. Do not call it from inside the OnRawMessage
  // hook.
  void Close();
  void Close(const base::Context& ctx);

  // Why the read loop ended, once Tokens is closed: empty after
  // EndOfTranscript or Close; otherwise the server's "Error" (ErrServer), a
  // failed connection (the server's close, an invalid frame, a network
  // error) or the idle limit after EndOfStream (ErrStalled).
  std::optional<base::Error> EndCause() const;

  // The final transcript items, in order. Closed exactly once, when the read
  // loop ends: after EndOfTranscript, after a server "Error" (which also
  // prints "[rt] error <code>: <reason>" on standard output), after a read
  // failure, or after Close. A full queue holds back reading.
  base::Channel<transcript::Token>& Tokens() { return tokens_; }

  // Installs (or with an empty function removes) the hook that sees the raw
  // bytes of every decodable server message before it is acted on. May be
  // called from any thread while the read loop runs; messages that arrived
  // before it was installed are not replayed.
  void OnRawMessage(RawMessageHook hook);

  // Audio messages handed to the connection so far.
  int64_t SeqNo() const { return seqNo_.load(); }

  class Conn;  // the WebSocket and its I/O thread; defined with the socket code

 private:
  Session(std::unique_ptr<Conn> conn, const Limits& limits);
  void readLoop();
  base::Result<void> expectMessage(const base::Context& ctx, std::string_view name);
  base::Result<void> write(const base::Context& ctx, bool binary, std::string_view data);

  std::unique_ptr<Conn> conn_;
  const Limits limits_;
  base::Event finished_;  // closed once EndOfStream went out
  std::atomic<bool> closing_{false};
  mutable std::mutex causeMu_;
  std::optional<base::Error> endCause_;  // guarded by causeMu_
  std::atomic<int64_t> seqNo_{0};
  base::Channel<transcript::Token> tokens_{kTokenQueueCapacity};
  std::mutex hookMu_;
  std::shared_ptr<const RawMessageHook> hook_;  // guarded by hookMu_
  base::CancelFunc stopReading_;                // ends a wait for room in Tokens
  base::Context readCtx_ = base::Context::Background();
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  std::thread reader_;
};

}  // namespace rt
