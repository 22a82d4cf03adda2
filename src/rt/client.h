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
// Threads: one caller thread writes (NewSession, SendAudio, Finish, Close);
// the session's own read thread fills Tokens; any thread may read Tokens and
// install the OnRawMessage hook. All socket work runs on one private I/O
// thread, so no two writes and no two reads ever overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
      std::string_view language, const std::vector<AdditionalVocab>& vocab, double maxDelay);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes (as Close) and waits for the read thread.
  ~Session();

  // Counts the chunk (a failed send still counts), then sends it as one
  // binary message: raw mono 16 kHz little-endian float32 samples.
  base::Status SendAudio(std::string_view bytes);
  base::Status SendAudio(std::span<const float> samples);

  // Sends EndOfStream with last_seq_no = the number of SendAudio calls so
  // far. Send no audio after it. Tokens keep arriving until the server's
  // EndOfTranscript closes the queue.
  base::Status Finish();

  // Closing handshake with status 1000 and an empty reason; the read loop
  // ends and Tokens is closed. Safe in any state, more than once, and after
  // the server or the network ended the connection. Do not call it from
  // inside the OnRawMessage hook.
  void Close();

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
  explicit Session(std::unique_ptr<Conn> conn);
  void readLoop();
  base::Status expectMessage(const base::Context& ctx, std::string_view name);

  std::unique_ptr<Conn> conn_;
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
