/*
 * Serves real-time recognition over a WebSocket: a bearer key is checked first, then one RtConn
 * handles the connection until it ends. A client sends StartRecognition, which takes a decoder
 * from the pool, then binary audio, then EndOfStream with the number of its last audio message.
 * Words that became final go out before the acknowledgement of the audio that completed them, and
 * EndOfTranscript comes last. With a script, the same read loop plays prepared steps instead and
 * leaves the pool alone. Connections share one read-only set of options.
 */
#include "localsvc/rt_service.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "localsvc/control.h"

namespace localsvc {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Standard WebSocket close codes: 1008 answers a client that broke the protocol, 1011 a failure on
// this side, and 1013 a shortage of decoders or connections, where a retry can succeed.
constexpr uint16_t kPolicyViolation = 1008;
constexpr uint16_t kInternalError = 1011;
constexpr uint16_t kTryAgainLater = 1013;
// Words per AddTranscript, well inside the client's 32 KB message limit.
constexpr size_t kWordsPerMessage = 40;

// Splits a phrase over as many messages as it needs: 85 words give messages of 40, 40 and 5, and
// an empty phrase gives none.
std::vector<std::string> transcriptJSON(const Finals& finals) {
  const Phrase& phrase = finals.words;
  std::vector<std::string> out;
  for (size_t first = 0; first < phrase.size(); first += kWordsPerMessage) {
    size_t last = std::min(phrase.size(), first + kWordsPerMessage);
    ordered results = ordered::array();
    std::string text;
    for (size_t i = first; i < last; ++i) {
      const Word& w = phrase[i];
      ordered alt;
      alt["content"] = w.text;
      alt["confidence"] = w.confidence;
      alt["language"] = "en";
      alt["tags"] = ordered::array();
      ordered r;
      r["type"] = "word";
      r["start_time"] = w.start;
      r["end_time"] = w.end;
      // Marks only the last word of the whole phrase, not of each message: with 85 words that is
      // index 84, in the third message.
      r["is_eos"] = finals.utteranceEnd && i + 1 == phrase.size();
      r["alternatives"] = ordered::array({alt});
      results.push_back(std::move(r));
      text += w.text;
      // Each word is followed by a space, the last one too, so the transcripts of successive
      // messages can be joined as they are.
      text += ' ';
    }
    ordered m;
    m["message"] = "AddTranscript";
    m["format"] = "2.9";
    m["metadata"] = {{"transcript", text},
                     {"start_time", phrase[first].start},
                     {"end_time", phrase[last - 1].end}};
    m["results"] = std::move(results);
    out.push_back(m.dump());
  }
  return out;
}

// One connection: reads the client's messages in order and answers them.
// Everything happens on the connection's thread, so every audio message
// before "EndOfStream" has been decoded when the reply to it is sent.
class RtConn {
 public:
  RtConn(const RtOptions& opts, const Request& req, WebSocket& ws)
      : opts_(opts), req_(req), ws_(ws) {}

  void run() {
    if (opts_.script && !opts_.script->record.empty()) {
      // Opened for appending, so a later connection adds its events after those already recorded.
      record_.open(opts_.script->record, std::ios::app);
      ordered ev;
      ev["event"] = "upgrade";
      ev["extensions"] = req_.Header("sec-websocket-extensions");
      ev["protocol"] = req_.Header("sec-websocket-protocol");
      recordLine(ev);
    }
    if (opts_.script && !fire(ScriptStep::On::Connect)) return finish();
    // Resetting the decoder hands it back to the pool, so a client's close frees its place without
    // waiting for this object to be destroyed.
    ws_.OnPeerClose([this] { decoder_.reset(); });
    for (;;) {
      auto msg = ws_.Read();
      if (!msg) {
        int code = ws_.PeerCloseCode();
        // A negative code means the peer sent no close code. The loss is then recorded only if no
        // earlier reason is there to be overwritten.
        if (code >= 0) {
          outcome_ = fmt::format("client closed with {}", code);
          ordered ev;
          ev["event"] = "close";
          ev["code"] = code;
          recordLine(ev);
        } else if (outcome_.empty()) {
          outcome_ = fmt::format("connection lost: {}", msg.error().message());
        }
        break;
      }
      bool go = false;
      try {
        go = msg->binary ? onAudio(msg->data) : onText(msg->data);
      } catch (const std::exception& e) {
        // No message may end the process; this one ends its connection.
        base::Logf("rt {}: failed on a message: {}", req_.peer, Shown(e.what(), 200));
        fail("internal_error", "the service failed on this message", kInternalError);
      }
      if (!go) break;
    }
    finish();
  }

 private:
  void finish() {
    base::Logf("rt {}: {} audio messages, {}", req_.peer, audio_,
               outcome_.empty() ? "ended" : outcome_);
  }

  void recordLine(const ordered& ev) {
    if (!record_.is_open()) return;
    record_ << ev.dump() << '\n';
    record_.flush();
  }

  bool send(const std::string& text) {
    if (auto st = ws_.WriteText(text); !st) {
      outcome_ = fmt::format("connection lost: {}", st.error().message());
      return false;
    }
    return true;
  }

  // Sends an "Error" and closes; always false, to end the connection.
  bool fail(std::string_view code, std::string_view reason, uint16_t closeCode) {
    // The decoder goes back before the error is written, so a client that retries at once can find
    // it free. The close is tried only if the error could be written.
    outcome_ = fmt::format("error {}: {}", code, reason);
    decoder_.reset();
    if (ws_.WriteText(ErrorJSON(code, reason))) ws_.Close(closeCode, "");
    return false;
  }

  // Runs the script's steps for a trigger; false once the connection ended.
  bool fire(ScriptStep::On on) {
    // Steps run in script order, and several may answer the same trigger. Within a step the delay
    // comes first, then texts, binaries, and last a drop or close; a drop wins over a close.
    for (const auto& st : opts_.script->steps) {
      if (st.on != on) continue;
      if (on == ScriptStep::On::Audio) {
        // A positive count fires on that one audio message; otherwise the step repeats, so every =
        // 3 fires on messages 3, 6 and 9. It is a divisor here and must not be zero.
        bool hit = st.count > 0 ? audio_ == st.count : audio_ % st.every == 0;
        if (!hit) continue;
      }
      if (st.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(st.delayMs));
      for (const auto& t : st.text) {
        if (!send(expandPlaceholders(t))) return false;
      }
      for (const auto& b : st.binary) {
        if (!ws_.WriteBinary(b)) return false;
      }
      if (st.drop) {
        outcome_ = "dropped by script";
        ws_.Drop();
        return false;
      }
      if (st.closeCode) {
        outcome_ = fmt::format("closed by script with {}", *st.closeCode);
        ws_.Close(static_cast<uint16_t>(*st.closeCode), st.closeReason);
        return false;
      }
    }
    return true;
  }

  bool onText(const std::string& data) {
    if (opts_.script) {
      ordered ev;
      ev["event"] = "text";
      ev["data"] = data;
      // Recorded before any step runs, so the message is in the record even when the step ends the
      // connection.
      recordLine(ev);
      std::string name = MessageName(data);
      if (name == "StartRecognition") return fire(ScriptStep::On::Start);
      if (name == "EndOfStream") return fire(ScriptStep::On::End);
      return true;
    }
    auto msg = ParseControl(data);
    if (auto* err = std::get_if<ControlError>(&msg)) {
      return fail(err->code, err->reason, kPolicyViolation);
    }
    if (auto* start = std::get_if<StartMsg>(&msg)) return onStart(std::move(*start));
    if (auto* end = std::get_if<EndMsg>(&msg)) {
      if (!started_)
        return fail("protocol_error", "EndOfStream before StartRecognition", kPolicyViolation);
      // After 5 audio messages, a last_seq_no of 7 is refused, while 5 or 3 ends the transcript at
      // once.
      if (end->lastSeqNo > audio_) {
        // Messages arrive in order, so the missing ones will never come.
        return fail("protocol_error",
                    fmt::format("last_seq_no {} is beyond the {} audio messages received",
                                end->lastSeqNo, audio_),
                    kPolicyViolation);
      }
      endAt_ = end->lastSeqNo;
      return maybeEnd();
    }
    return true;  // other client messages are not needed here
  }

  bool onStart(StartMsg start) {
    // The flag is never cleared, so a connection carries one stream at most.
    if (started_) return fail("protocol_error", "StartRecognition sent twice", kPolicyViolation);
    // May block this connection's thread while a decoder is built or the warm-up finishes; no
    // further message is read meanwhile.
    auto dec = opts_.pool->Acquire(std::move(start.vocab));
    if (!dec) {
      if (base::Is(dec.error(), ErrPoolBusy)) {
        return fail("busy", "every recogniser is in use; try again later", kTryAgainLater);
      }
      return fail("internal_error", dec.error().message(), kInternalError);
    }
    decoder_ = std::move(*dec);
    // Has to come before the first Process. Without it the decoder sends each utterance whole when
    // it ends.
    if (opts_.streamingFinals) decoder_->Stream(start.finals, opts_.partialEverySamples);
    started_ = true;
    ordered r;
    r["message"] = "RecognitionStarted";
    // The object's address tells apart connections that are open at the same time; a later one may
    // get the same id again.
    r["id"] = fmt::format("local-{}", reinterpret_cast<uintptr_t>(this));
    return send(r.dump());
  }

  bool onAudio(const std::string& data) {
    if (opts_.script) {
      ++audio_;
      ordered ev;
      ev["event"] = "binary";
      ev["size"] = data.size();
      recordLine(ev);
      return fire(ScriptStep::On::Audio);
    }
    if (!started_) {
      return fail("protocol_error", "audio before StartRecognition", kPolicyViolation);
    }
    ++audio_;
    // The decoder is already gone once the transcript has ended, so late audio is counted but
    // neither decoded nor acknowledged.
    if (ended_) return true;
    // A message may end inside a 4-byte sample. Of 10 bytes, 8 become two samples and 2 wait here
    // for the next message. The copy by memcpy avoids reading floats from unaligned bytes.
    carry_ += data;
    size_t n = carry_.size() / sizeof(float);
    std::vector<float> samples(n);
    std::memcpy(samples.data(), carry_.data(), n * sizeof(float));
    carry_.erase(0, n * sizeof(float));
    for (const auto& finals : decoder_->Process(samples, opts_.stop.get())) {
      for (const auto& msg : transcriptJSON(finals)) {
        if (!send(msg)) return false;
      }
    }
    ordered ack;
    ack["message"] = "AudioAdded";
    ack["seq_no"] = audio_;
    if (!send(ack.dump())) return false;
    return maybeEnd();
  }

  // Ends the transcript once every audio message up to last_seq_no is in.
  bool maybeEnd() {
    // A negative endAt_ means EndOfStream has not come yet. The ended_ test keeps a repeated
    // EndOfStream from calling Finish on a decoder already given back.
    if (endAt_ < 0 || ended_ || audio_ < endAt_) return true;
    ended_ = true;
    auto rest = decoder_->Finish();
    // Back to the pool before the client hears the end: it may start its
    // next stream the moment it does.
    decoder_.reset();
    for (const auto& finals : rest) {
      for (const auto& msg : transcriptJSON(finals)) {
        if (!send(msg)) return false;
      }
    }
    return send(R"({"message":"EndOfTranscript"})");
  }

  const RtOptions& opts_;
  const Request& req_;
  WebSocket& ws_;
  std::ofstream record_;
  std::unique_ptr<Decoder> decoder_;
  // Bytes of an incomplete sample, at most three between messages.
  std::string carry_;
  // Audio messages received, counted from 1; also the seq_no of the acknowledgement.
  long long audio_ = 0;
  long long endAt_ = -1;
  bool started_ = false;
  bool ended_ = false;
  std::string outcome_;
};

}  // namespace

bool secretEqual(std::string_view presented, std::string_view configured) {
  // Runs over the configured secret whatever was presented, so the time
  // taken tells nothing about how much of it matched.
  unsigned char diff = presented.size() == configured.size() ? 0 : 1;
  // Differences are only ever OR-ed in, so the 1 set for unequal lengths stays: "ab" against "abc"
  // fails although the bytes they share match.
  for (size_t i = 0; i < configured.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(configured[i]));
  }
  return diff == 0;
}

WebSocketRoute RtRoute(RtOptions opts) {
  // The route's callbacks share this one copy, which keeps the options alive for the references
  // RtConn holds.
  auto shared = std::make_shared<const RtOptions>(std::move(opts));
  WebSocketRoute route;
  route.admit = [shared](const Request& req) -> std::optional<Response> {
    // An empty optional admits the request. With neither a key nor a callback set, no header is
    // looked at.
    if (shared->key.empty() && !shared->acceptKey) return std::nullopt;
    std::string auth = req.Header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    std::string_view presented;
    if (auth.size() >= kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0) {
      presented = std::string_view(auth).substr(kBearer.size());
    }
    // The configured key is tried first, so it is accepted even when issued keys are required. An
    // empty key never reaches the callback.
    if (!shared->key.empty() && secretEqual(presented, shared->key)) return std::nullopt;
    if (shared->acceptKey && !presented.empty() && shared->acceptKey(presented)) {
      return std::nullopt;
    }
    base::Logf("rt {}: refused: bad or missing bearer key", req.peer);
    return Response{401,
                    "application/json",
                    R"({"error":"unauthorized"})"
                    "\n",
                    {{"WWW-Authenticate", "Bearer"}}};
  };
  route.serve = [shared](const Request& req, WebSocket& ws) { RtConn(*shared, req, ws).run(); };
  route.refuse = [](const Request& req, WebSocket& ws) {
    base::Logf("rt {}: refused: too many connections", req.peer);
    // The refusal arrives as an error message and a close with 1013, the same form a client gets
    // when the decoders run out.
    if (ws.WriteText(ErrorJSON("busy", "too many connections; try again later"))) {
      ws.Close(kTryAgainLater, "");
    }
  };
  return route;
}

}  // namespace localsvc
