// The service itself: the key check, word clean-up, and surviving clients
// that break the protocol.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "auth/pkce.h"
#include "base/url.h"
#include "http/client.h"
#include "localsvc/control.h"
#include "localsvc/recognizer.h"
#include "localsvc/rt_service.h"
#include "rt/client.h"
#include "support/localsvc_child.h"
#include "support/process.h"

namespace localsvc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The rows "ab" and "abcd" catch a comparison that stops at the end of the shorter string.
TEST(SecretEqual, MatchesOnlyTheWholeSecret) {
  struct Case {
    std::string presented, configured;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"abc", "abc", true},
                                         {"abd", "abc", false},
                                         {"ab", "abc", false},
                                         {"abcd", "abc", false},
                                         {"", "abc", false},
                                         {"", "", true}}) {
    EXPECT_EQ(secretEqual(c.presented, c.configured), c.want) << c.presented;
  }
}

TEST(CleanWord, DropsVariantMarksAndFillers) {
  struct Case {
    std::string in, want;
  };
  // A bracketed number after a word marks a pronunciation variant and is cut off, while the
  // apostrophe in "o'clock" is part of the word and stays.
  for (const auto& c : std::vector<Case>{{"friday(2)", "friday"},
                                         {"o'clock", "o'clock"},
                                         {"<s>", ""},
                                         {"</s>", ""},
                                         {"<sil>", ""},
                                         {"[NOISE]", ""},
                                         {"++breath++", ""}}) {
    EXPECT_EQ(cleanWord(c.in), c.want) << c.in;
  }
}

// A bare WebSocket client over a socket, to send what the real client never
// would. Waits are bounded by a receive timeout.
class RawClient {
 public:
  // Waits are bounded by `wait`; the first "en" start loads the model, slow
  // under sanitizers.
  explicit RawClient(int port, int waitSeconds = 60) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{waitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves upgraded_ false and throws nothing, so a test has to check
    // Upgraded() before it relies on the connection.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req =
        "GET /v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    // The head is read one byte at a time so that the first frame, which may follow right behind
    // it, stays in the socket for Next.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    // rfind with position 0 looks at the start of the string only, so this is a prefix test.
    upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawClient() { Vanish(); }

  bool Upgraded() const { return upgraded_; }

  // One masked frame (the mask key is zero, so the payload goes as it is).
  void Send(int opcode, const std::string& payload) {
    std::string f;
    // 0x80 marks the final frame of a message; the low four bits are the opcode. Every message
    // goes out as a single frame.
    f += static_cast<char>(0x80 | opcode);
    // A length below 126 fits in the second byte; 126 there announces two length bytes and 127
    // announces eight, high byte first. A 2048-byte payload gives 126, 0x08, 0x00. The 0x80 in
    // that byte is the mask bit, which a client must set.
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
      }
    }
    f += std::string(4, '\0');
    f += payload;
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }

  // The next message's opcode and payload, its continuation frames joined;
  // opcode -1 when the connection ended.
  std::pair<int, std::string> Next() {
    // Stays -1 until the first frame is read. Continuation frames carry opcode 0, so the message
    // keeps the opcode of its first frame.
    int opcode = -1;
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (!readAll(h, 2)) return {-1, ""};
      // Frames from a server are not masked, so the payload follows the length directly, with no
      // mask key to read.
      size_t len = h[1] & 0x7F;
      if (len == 126) {
        unsigned char l[2];
        if (!readAll(l, 2)) return {-1, ""};
        len = (l[0] << 8) | l[1];
      } else if (len == 127) {
        unsigned char l[8];
        if (!readAll(l, 8)) return {-1, ""};
        len = 0;
        for (unsigned char b : l) len = (len << 8) | b;
      }
      std::string payload(len, '\0');
      if (len > 0 && !readAll(payload.data(), len)) return {-1, ""};
      if (opcode < 0) opcode = h[0] & 0x0F;
      message += payload;
      // The top bit marks the last frame; without it the loop goes on and appends the next one.
      if ((h[0] & 0x80) != 0) return {opcode, message};
    }
  }

  // The next text message that is not an acknowledgement, parsed; null when
  // the connection ended first.
  json NextReply() {
    for (;;) {
      auto [op, payload] = Next();
      // A close frame or a binary message gives null as well, so a test that must tell them apart
      // calls Next instead.
      if (op != 1) return nullptr;
      json m = json::parse(payload, nullptr, false);
      // The type is tested first because value() throws on anything but an object.
      if (m.is_object() && m.value("message", "") == "AudioAdded") continue;
      return m;
    }
  }

  // Closes the socket without a WebSocket close frame, as a crashed client would. fd_ is reset, so
  // a test may call this and the destructor can call it again.
  void Vanish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // recv may deliver fewer bytes than asked for, so this loops until n have come. The end of the
  // connection, an error and the receive timeout all give false.
  bool readAll(void* p, size_t n) {
    char* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::recv(fd_, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool upgraded_ = false;
};

// Returns the json value and not its text, so a test can add or spoil single fields before dumping
// it.
json startMsg(const std::string& encoding, int rate, const std::string& language) {
  return json{{"message", "StartRecognition"},
              {"audio_format", {{"type", "raw"}, {"encoding", encoding}, {"sample_rate", rate}}},
              {"transcription_config", {{"language", language}}}};
}

std::string startJSON(const std::string& encoding, int rate, const std::string& language) {
  return startMsg(encoding, rate, language).dump();
}

// last_seq_no counts the binary messages sent: 1 after one chunk of audio, 0 after none.
std::string endJSON(long long lastSeqNo) {
  return json{{"message", "EndOfStream"}, {"last_seq_no", lastSeqNo}}.dump();
}

// A start with n vocabulary entries, each one made-up word sounding like a
// dictionary word.
std::string vocabStartJSON(size_t n) {
  // The number in each word keeps the entries distinct. The test with 5000 of them goes past the
  // default limit of 1000.
  json m = startMsg("pcm_f32le", 16000, "en");
  json vocab = json::array();
  for (size_t i = 0; i < n; ++i) {
    vocab.push_back({{"content", fmt::format("Zorblax{}", i)}, {"sounds_like", {"kilo"}}});
  }
  m["transcription_config"]["additional_vocab"] = vocab;
  return m.dump();
}

// Noise that keeps the recogniser busy, as little-endian floats.
std::string noise(size_t samples) {
  // The fixed seed makes the bytes the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::string out(samples * sizeof(float), '\0');
  for (size_t i = 0; i < samples; ++i) {
    float v = d(rng);
    // This copies the float as the machine holds it, so the result is little-endian on a
    // little-endian host.
    std::memcpy(out.data() + i * sizeof(float), &v, sizeof v);
  }
  return out;
}

// A number from /proc/PID/status ("Threads", "VmRSS" in kB), or -1.
long procStatus(pid_t pid, const std::string& field) {
  // If the process is gone the file does not open, getline fails at once and the result is -1.
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps a field from matching a longer name that begins the same way. atol skips the
    // blanks before the number and stops at the "kB" after it.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Signal 0 is never delivered; kill then just reports whether the process exists.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && procStatus(pid, "Threads") > 0; }

// The thread count once finished connections are gone, waiting a bounded time
// for them to be reaped.
long settledThreads(pid_t pid, long atMost) {
  long n = procStatus(pid, "Threads");
  // Polls at most 100 times, 50 ms apart, so about 5 s. The last count is returned even when it is
  // still too high, and the caller decides whether that is a failure.
  for (int i = 0; i < 100 && n > atMost; ++i) {
    std::this_thread::sleep_for(50ms);
    n = procStatus(pid, "Threads");
  }
  return n;
}

// A plain TCP connection to the service, without a handshake.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A negative result means no connection. Otherwise the caller owns the descriptor and must close
  // it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr int kText = 1, kBinary = 2, kClose = 8;

TEST(LocalService, AnswersBrokenClientsWithAnErrorAndKeepsServing) {
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  // 2048 bytes are 512 float samples, or 32 ms of audio at 16000 Hz.
  std::string audio(2048, '\0');
  // The escape sequences would set a terminal's title and clear its screen, and the 10,000 letters
  // after them test the shortening.
  std::string hostile = "\x1b]0;pwned\x07\x1b[2J" + std::string(10000, 'x');

  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> send;
    std::string wantCode;
  };
  // Each case sends its messages on a connection of its own, and the code is that of the first
  // error. The values are wrong in type as well as in content, since a number where a string
  // belongs takes another path than an unknown string.
  std::vector<Case> cases = {
      {"garbage", {{kText, "\x01 not json"}}, "protocol_error"},
      {"audio first", {{kBinary, std::string(2048, '\0')}}, "protocol_error"},
      {"wrong encoding", {{kText, startJSON("pcm_s16le", 16000, "en")}}, "invalid_audio_type"},
      {"wrong rate", {{kText, startJSON("pcm_f32le", 44100, "en")}}, "invalid_audio_type"},
      {"other language", {{kText, startJSON("pcm_f32le", 16000, "de")}}, "invalid_model"},
      {"type a number",
       {{kText, R"({"message":"StartRecognition","audio_format":{"type":1}})"}},
       "invalid_audio_type"},
      {"format not an object",
       {{kText, R"({"message":"StartRecognition","audio_format":5})"}},
       "protocol_error"},
      {"rate a string",
       {{kText, R"({"message":"StartRecognition","audio_format":{"type":"raw",)"
                R"("encoding":"pcm_f32le","sample_rate":"16000"}})"}},
       "invalid_audio_type"},
      {"language a number",
       {{kText, R"({"message":"StartRecognition","audio_format":{"type":"raw",)"
                R"("encoding":"pcm_f32le","sample_rate":16000},)"
                R"("transcription_config":{"language":3}})"}},
       "invalid_model"},
      {"escapes in the format",
       {{kText,
         json{{"message", "StartRecognition"}, {"audio_format", {{"type", hostile}}}}.dump()}},
       "invalid_audio_type"},
      {"escapes in the language",
       {{kText,
         [&] {
           json m = startMsg("pcm_f32le", 16000, "en");
           m["transcription_config"]["language"] = hostile;
           return m.dump();
         }()}},
       "invalid_model"},
      {"nested 100,000 deep",
       {{kText, R"({"message":"StartRecognition","audio_format":)" + std::string(100000, '[') +
                    std::string(100000, ']') + "}"}},
       "protocol_error"},
      {"too much vocabulary", {{kText, vocabStartJSON(5000)}}, "invalid_config"},
      {"vocabulary word too long",
       {{kText,
         [] {
           json m = startMsg("pcm_f32le", 16000, "en");
           // The outer braces make an array and the inner ones an object with one member. A bare
           // object would not do, because parseVocab ignores an additional_vocab that is not an
           // array.
           m["transcription_config"]["additional_vocab"] = {{{"content", std::string(5000, 'k')}}};
           return m.dump();
         }()}},
       "invalid_config"},
      {"last_seq_no negative",
       {{kText, startJSON("pcm_f32le", 16000, "en")}, {kBinary, audio}, {kText, endJSON(-5)}},
       "protocol_error"},
      {"last_seq_no beyond the audio received",
       {{kText, startJSON("pcm_f32le", 16000, "en")},
        {kBinary, audio},
        {kBinary, audio},
        {kText, endJSON(10)}},
       "protocol_error"},
      {"last_seq_no too big",
       {{kText, startJSON("pcm_f32le", 16000, "en")},
        {kText, R"({"message":"EndOfStream","last_seq_no":18446744073709551615})"}},
       "protocol_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case to the same process: if one case brought the service down,
    // the next would fail to upgrade.
    RawClient cl(port);
    ASSERT_TRUE(cl.Upgraded());
    for (const auto& [op, data] : c.send) cl.Send(op, data);
    json err = cl.NextReply();
    // Cases that begin with a valid start are first told that recognition began, and their error
    // comes after that. NextReply has already skipped the acknowledgements of audio.
    if (err.is_object() && err["message"] == "RecognitionStarted") err = cl.NextReply();
    ASSERT_TRUE(err.is_object());
    EXPECT_EQ(err["message"], "Error");
    EXPECT_EQ(err["code"], c.wantCode);
    ASSERT_TRUE(err["reason"].is_string());
    // Never the client's input whole, and nothing a terminal would act on.
    std::string reason = err["reason"];
    // The hostile strings are over 10,000 bytes long, so a reason below 300 proves that they were
    // shortened.
    EXPECT_LT(reason.size(), 300u) << reason;
    EXPECT_EQ(reason.find('\x1b'), std::string::npos) << reason;
    // An error ends the stream: the next message has to be the close frame.
    EXPECT_EQ(cl.Next().first, kClose);
  }
  ASSERT_TRUE(alive((*svc)->Pid()));
  {
    // A client that vanishes in the middle of a stream.
    RawClient cl(port);
    ASSERT_TRUE(cl.Upgraded());
    cl.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    // Waiting for this reply makes sure that the stream is running before the client disappears.
    EXPECT_EQ(json::parse(cl.Next().second)["message"], "RecognitionStarted");
    cl.Send(kBinary, std::string(2048, '\0'));
    cl.Vanish();
    // The log line shows that the service noticed the loss, which the vanished client cannot
    // observe itself.
    EXPECT_TRUE((*svc)->WaitForLog("connection lost", 10s));
  }

  // The language error reaches the real client as its set-up error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  // This goes through the application's own client, to check how the service's code and reason
  // read once that client has wrapped them.
  auto de = rt::Session::NewSession(ctx, "k", (*svc)->URL(), "de", {}, 0.7);
  ASSERT_FALSE(de);
  EXPECT_EQ(de.error().message(),
            "RecognitionStarted: server error invalid_model: no model for language \"de\"; the "
            "languages here are \"en\"");

  // And the service still serves a whole stream of silence.
  auto s = rt::Session::NewSession(ctx, "k", (*svc)->URL(), "en", rt::KeloVocab(), 0.7);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<float> silence(512, 0.0f);
  // Twenty chunks of 512 samples are 0.64 s of audio.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*s)->SendAudio(silence));
  ASSERT_TRUE((*s)->Finish());
  // Takes and drops tokens until there are no more. The check of Closed() below then tells a
  // finished stream from a wait that ran out of time.
  while ((*s)->Tokens().Receive(ctx)) {
  }
  EXPECT_TRUE((*s)->Tokens().Closed());
  (*s)->Close();
  cancel();
  EXPECT_EQ((*svc)->Stop(), 0);  // SIGTERM ends it cleanly
}

// Calls ParseControl directly, with no service running. The texts are compared whole, so a change
// of wording in control.cpp has to be made here too.
TEST(LocalService, ParsesControlMessagesWithoutEchoingThem) {
  // The exact texts a client sees for the common mistakes.
  struct Case {
    std::string in, code, reason;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"message":"StartRecognition","audio_format":{"type":1}})", "invalid_audio_type",
           "unsupported audio format (type 1, encoding missing, sample_rate missing); only raw "
           "pcm_f32le at 16000 Hz is accepted"},
          {R"({"message":"StartRecognition","audio_format":{"type":"raw\u001b[2J",)"
           R"("encoding":{},"sample_rate":[1]}})",
           "invalid_audio_type",
           "unsupported audio format (type \"raw\\e[2J\", encoding object, sample_rate array); "
           "only raw pcm_f32le at 16000 Hz is accepted"},
          {R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_f32le",)"
           R"("sample_rate":16000},"transcription_config":{"language":"fr"}})",
           "invalid_model", "no model for language \"fr\"; the languages here are \"en\""},
          {R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_f32le",)"
           R"("sample_rate":16000},"transcription_config":{"language":"en","max_delay":"soon"}})",
           "invalid_config", "max_delay must be a number of seconds, not \"soon\""},
          {R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_f32le",)"
           R"("sample_rate":16000},"transcription_config":{"language":"en","max_delay":-1}})",
           "invalid_config", "max_delay must be a number of seconds, not -1"},
          {R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_f32le",)"
           R"("sample_rate":16000},"transcription_config":{"language":"en",)"
           R"("max_delay_mode":"slow"}})",
           "invalid_config", "max_delay_mode must be \"flexible\" or \"fixed\", not \"slow\""},
          {R"({"message":"EndOfStream","last_seq_no":-5})", "protocol_error",
           "last_seq_no must not be negative (got -5)"},
          {R"({"message":"EndOfStream","last_seq_no":1.5})", "protocol_error",
           "EndOfStream needs an integer last_seq_no"},
          {R"({"message":"EndOfStream","last_seq_no":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
           "protocol_error", "a message may nest at most 32 levels"},
          {R"(["message"])", "protocol_error",
           "a text message must be a JSON object with a \"message\""},
      }) {
    auto msg = ParseControl(c.in);
    auto* err = std::get_if<ControlError>(&msg);
    // This must be an ASSERT, because err is dereferenced right after it.
    ASSERT_NE(err, nullptr) << c.in;
    EXPECT_EQ(err->code, c.code) << c.in;
    EXPECT_EQ(err->reason, c.reason) << c.in;
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(DepthWithin(R"({"a":")" + std::string(1000, '[') + R"("})", 2));
  // Three opening brackets pass the limit of 2 at the third one; that they are never closed does
  // not matter to the scan.
  EXPECT_FALSE(DepthWithin(std::string(3, '['), 2));
  // Long text is cut on a character boundary.
  EXPECT_EQ(Shown("ééééé", 5), "éé…");
}

TEST(DecoderPool, BoundsDecodersAndKeepsEachStreamsWordsToItself) {
  // The 1 caps the pool at a single decoder, so every later Acquire in this test gets the same one
  // or none.
  auto pool = DecoderPool::Create("/usr/share/pocketsphinx/model/en-us", 1);
  ASSERT_TRUE(pool);
  std::vector<VocabEntry> many;
  for (int i = 0; i < 200; ++i)
    many.push_back({fmt::format("Zorblax{}", i), {"nosuchform", "kilo"}});
  {
    // d lives in this inner block so that the decoder is back in the pool before the next Acquire;
    // otherwise that call would be told the pool is busy.
    auto d = (*pool)->Acquire(many);
    ASSERT_TRUE(d) << d.error().message();
    // The first and the last word are looked up to show that the whole list was taken in. Each
    // entry also has a form, "nosuchform", that must not stop its other form from working.
    EXPECT_TRUE((*d)->Knows("Zorblax0"));
    EXPECT_TRUE((*d)->Knows("Zorblax199"));
    // One decoder at most: the next stream is told so at once.
    auto busy = (*pool)->Acquire();
    ASSERT_FALSE(busy);
    EXPECT_TRUE(base::Is(busy.error(), ErrPoolBusy));
  }
  auto d = (*pool)->Acquire({{"Kelo", {"kello", "kilo"}}});
  ASSERT_TRUE(d) << d.error().message();
  // The wake word is one of the service's own words.
  EXPECT_TRUE((*d)->Knows("kelo"));
  // The decoder is the one that served the first stream, so these words would still be known if
  // they were not removed between streams.
  EXPECT_FALSE((*d)->Knows("Zorblax0"));
  EXPECT_FALSE((*d)->Knows("Zorblax199"));
  // "kilo" was a sounds_like form in both streams, and removing the first stream's words must not
  // take it away.
  EXPECT_TRUE((*d)->Knows("kilo"));
}

// The words of one clip, fed as the service gets it.
std::string decodeAll(DecoderPool& pool, std::string_view audio, bool streaming) {
  // The handle is released when the function returns, so calls in a row on a pool of one use the
  // same decoder.
  auto d = pool.Acquire({{"Kelo", {"kello", "kilo", "keh-lo"}}});
  // The failure is returned as the text, so the caller's comparison fails and prints the reason.
  if (!d) return "acquire failed: " + d.error().message();
  if (streaming) (*d)->Stream({});
  // Copied rather than cast, since the bytes of a string need not be aligned for floats.
  std::vector<float> samples(audio.size() / 4);
  std::memcpy(samples.data(), audio.data(), samples.size() * 4);
  std::string out;
  // Each word becomes a record such as "friday 1.20 1.55|". The times are part of the text, so
  // comparing two results compares words and timing at once.
  auto take = [&](const std::vector<Finals>& fs) {
    for (const auto& f : fs)
      for (const auto& w : f.words) out += fmt::format("{} {:.2f} {:.2f}|", w.text, w.start, w.end);
  };
  std::span<const float> all(samples);
  // Steps of 512 samples, the chunk size used for the service elsewhere in these tests; the last
  // step may be shorter.
  for (size_t at = 0; at < all.size(); at += 512)
    take((*d)->Process(all.subspan(at, std::min<size_t>(512, all.size() - at))));
  // Words still held back at the end of the audio come out here, and without this call they would
  // be missing from the result.
  take((*d)->Finish());
  return out;
}

TEST(DecoderPool, DecodesTheSameAudioTheSameWayWhateverCameBefore) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kelo-localsvc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string clip =
      testsupport::Speak(dir, "clip", "please send the report by friday", "en-us+klatt", 0.5);
  std::vector<std::string> others = {
      testsupport::Speak(dir, "a", "the cat sat on the mat and looked at the rain", "en-us+f2",
                         0.3),
      testsupport::Speak(dir, "b", "one two three four five six seven", "en-us+m3", 0.3),
      testsupport::Speak(dir, "c", "hello there how are you today", "en-us", 0.3),
  };
  // The clips are held in memory as strings, so the directory can go before any decoding starts.
  testsupport::RemoveTree(dir);
  ASSERT_FALSE(clip.empty());
  // Loud noise shifts the cepstral means the most.
  std::string noise(size_t{16000} * 4, '\0');
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> amp(-0.5f, 0.5f);
  // The buffer is filled four bytes at a time, one float each: 64,000 bytes are 16,000 samples, or
  // one second.
  for (size_t i = 0; i < noise.size(); i += 4) {
    float v = amp(rng);
    std::memcpy(&noise[i], &v, 4);
  }
  others.push_back(noise + others[0]);
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "whole utterances");
    // With one decoder, the clip and everything played in between go through the same one, which
    // is what could carry state from one stream to the next.
    auto pool = DecoderPool::Create("/usr/share/pocketsphinx/model/en-us", 1, 1);
    ASSERT_TRUE(pool);
    // The reference is taken from the decoder before it has heard anything else in this round.
    std::string first = decodeAll(**pool, clip, streaming);
    // Without this check, two equal but useless results, such as two failures to acquire, would
    // pass as the same.
    ASSERT_THAT(first, testing::HasSubstr("friday")) << first;
    for (const auto& o : others) decodeAll(**pool, o, streaming);
    EXPECT_EQ(decodeAll(**pool, clip, streaming), first);
    // Leading quiet moves every time by its length and nothing else.
    auto words = [](const std::string& timed) {
      std::string w;
      // Keeps the words and drops the times: "friday 1.20 1.55|" becomes "friday ".
      for (size_t at = 0; at < timed.size();) {
        size_t sp = timed.find(' ', at), bar = timed.find('|', at);
        w += timed.substr(at, sp - at) + " ";
        at = bar + 1;
      }
      return w;
    };
    // 25,600 zero bytes are 6,400 samples, or 0.4 s of silence before the clip. The times are
    // expected to shift, so only the words are compared.
    std::string later = decodeAll(**pool, std::string(16000 * 4 * 4 / 10, '\0') + clip, streaming);
    EXPECT_EQ(words(later), words(first)) << later;
  }
}

TEST(DecoderPool, HearsTheEnginesCommands) {
  char tmpl[] = "/tmp/kelo-localsvc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto pool = DecoderPool::Create("/usr/share/pocketsphinx/model/en-us", 1, 1);
  ASSERT_TRUE(pool);
  // The phrases are given in lower case, and each must be heard both in streaming and in
  // whole-utterance mode.
  for (const char* phrase : {"kelo polish", "kelo legal mode", "kelo new line"}) {
    std::string audio = testsupport::Speak(dir, "cmd", phrase, "en-us+klatt", 0.5);
    ASSERT_FALSE(audio.empty());
    for (bool streaming : {false, true}) {
      std::string timed = decodeAll(**pool, audio, streaming), words;
      for (size_t at = 0; at < timed.size(); at = timed.find('|', at) + 1) {
        // Takes the text up to the first blank of each record, which is the word without its
        // times.
        words += (words.empty() ? "" : " ") + timed.substr(at, timed.find(' ', at) - at);
      }
      // The wake word comes back in the client's spelling.
      EXPECT_EQ(words, "Kelo" + std::string(phrase).substr(4)) << timed;
    }
  }
  testsupport::RemoveTree(dir);
}

TEST(LocalService, SendsWordsOfContinuousSpeechBeforeItEnds) {
  char tmpl[] = "/tmp/kelo-localsvc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // No punctuation, so no pause: one utterance of about ten seconds.
  std::string audio = testsupport::Speak(
      dir, "passage",
      "the weather today is bright and clear with a gentle wind from the west and we expect "
      "the afternoon to stay warm until the evening brings a little rain over the hills",
      "en-us+klatt", 0.3);
  testsupport::RemoveTree(dir);
  // At least six seconds of audio; with much less, early words could not be told from words sent
  // at the end.
  ASSERT_GT(audio.size(), 16000u * 4 * 6);
  double seconds = static_cast<double>(audio.size()) / 4 / 16000;

  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0", "--finals", "streaming"});
  ASSERT_TRUE(svc) << svc.error().message();
  // A longer wait than the default, as the whole passage is sent at once and has to be decoded
  // while this client waits.
  RawClient cl((*svc)->Port(), 120);
  ASSERT_TRUE(cl.Upgraded());
  json start = startMsg("pcm_f32le", 16000, "en");
  start["transcription_config"]["max_delay"] = 0.7;
  start["transcription_config"]["max_delay_mode"] = "flexible";
  cl.Send(kText, start.dump());
  ASSERT_EQ(cl.NextReply()["message"], "RecognitionStarted");

  long long n = 0;
  // n ends up as the number of messages, a shorter last one included. They are sent as fast as the
  // socket takes them and not at the speed of speech, which is why delays are measured in audio
  // and not by the clock.
  for (size_t at = 0; at < audio.size(); at += 2048, ++n) {
    cl.Send(kBinary, audio.substr(at, 2048));
  }
  struct Got {
    std::string word;
    double start, end;
    double lag;  // seconds of audio decoded past the word's end when it came
  };
  std::vector<Got> words;
  // Replies come in order, so the audio decoded when a word arrived is the
  // message it answers: one more than the acknowledgements before it.
  long long acked = 0;
  auto take = [&](const json& m) {
    // Each message holds 512 samples. With 99 acknowledged, the word answers message 100, so 100 *
    // 512 / 16000 = 3.2 s are decoded, and a word that ended at 2.4 has a lag of 0.8. The min
    // keeps the count at n for words that come after the last acknowledgement.
    double decoded = static_cast<double>(std::min(acked + 1, n)) * 512 / 16000;
    for (const auto& r : m["results"]) {
      double end = r["end_time"];
      words.push_back({r["alternatives"][0]["content"], r["start_time"], end, decoded - end});
    }
  };
  // Runs until all the audio is acknowledged, before EndOfStream is sent, so every word taken here
  // came while the stream was still open.
  for (;;) {
    auto [op, payload] = cl.Next();
    ASSERT_EQ(op, kText);
    json m = json::parse(payload);
    if (m["message"] == "AddTranscript") take(m);
    if (m["message"] == "AudioAdded") acked = m["seq_no"];
    if (acked == n) break;
  }
  // Sent only now, so that the end of the stream cannot be what released the words collected
  // above.
  cl.Send(kText, endJSON(n));
  // The words still held come after the end. NextReply gives null if the connection drops, which
  // stops the loop as well.
  for (json m = cl.NextReply(); m.is_object() && m["message"] != "EndOfTranscript";
       m = cl.NextReply()) {
    ASSERT_EQ(m["message"], "AddTranscript") << m.dump();
    take(m);
  }

  std::string all;
  double lastEnd = 0;
  std::vector<double> lags;
  for (const auto& w : words) {
    all += w.word + " ";
    // Words must follow each other in time without overlap, across all messages and not just
    // within one.
    EXPECT_LE(lastEnd, w.start) << all;
    EXPECT_LE(w.start, w.end) << all;
    lastEnd = w.end;
    lags.push_back(w.lag);
  }
  ASSERT_GE(words.size(), 10u) << all;
  EXPECT_THAT(all, testing::HasSubstr("weather")) << all;
  EXPECT_THAT(all, testing::HasSubstr("rain")) << all;
  // Most words came within a second or two of speech after their end, not
  // when the passage was over (counted in audio decoded, not in time).
  std::sort(lags.begin(), lags.end());
  // The middle of the sorted lags is the median, so a few late words do not fail the test.
  EXPECT_LT(lags[lags.size() / 2], 2.0) << all;
  // The first word has to arrive before half of the passage has been decoded past it; a service
  // that waited for the end would miss this by far.
  EXPECT_LT(words.front().lag, seconds / 2) << all;
}

TEST(LocalService, CapsConnectionsAndStreams) {
  auto svc =
      Child::Start(KELO_LOCALSVC, {"--port", "0", "--max-connections", "3", "--max-sessions", "1"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  pid_t pid = (*svc)->Pid();

  // One complete stream, from start to transcript. It is run before and after the flood, so the
  // same check shows that the service works and that it has recovered.
  auto wholeStream = [&] {
    RawClient cl(port);
    if (!cl.Upgraded()) return false;
    cl.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    if (cl.NextReply()["message"] != "RecognitionStarted") return false;
    cl.Send(kBinary, std::string(2048, '\0'));
    cl.Send(kText, endJSON(1));
    return cl.NextReply()["message"] == "EndOfTranscript";
  };
  // The first stream makes the service load its decoder, so the memory measured next already
  // includes it and later growth has another cause.
  ASSERT_TRUE(wholeStream());
  // The main thread, the signal thread and the watchdog.
  long threads = settledThreads(pid, 3), rss = procStatus(pid, "VmRSS");

  {
    // a stays open to the end of this block and holds the only session throughout.
    RawClient a(port);
    ASSERT_TRUE(a.Upgraded());
    a.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    ASSERT_EQ(a.NextReply()["message"], "RecognitionStarted");
    // A second stream finds the one decoder taken.
    RawClient b(port);
    ASSERT_TRUE(b.Upgraded());
    b.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    json busy = b.NextReply();
    EXPECT_EQ(busy["message"], "Error");
    EXPECT_EQ(busy["code"], "busy");
    EXPECT_EQ(b.Next().first, kClose);
    // Gives up the connection so that it does not count towards the limit of 3; the next line
    // waits until the service has let go of its thread.
    b.Vanish();
    settledThreads(pid, threads + 1);

    // With a, these two fill the three allowed connections.
    RawClient c(port), d(port);
    ASSERT_TRUE(c.Upgraded() && d.Upgraded());
    // Over the limit: told why, then closed.
    {
      // e is the fourth connection. It still gets its upgrade, because the reason is sent as a
      // WebSocket message.
      RawClient e(port);
      ASSERT_TRUE(e.Upgraded());
      json err = e.NextReply();
      EXPECT_EQ(err["message"], "Error");
      EXPECT_EQ(err["code"], "busy");
      EXPECT_EQ(e.Next().first, kClose);
    }
    // A flood is answered or closed, never left hanging.
    std::vector<std::unique_ptr<RawClient>> flood;
    // All sixty are kept open together, and the wait is cut to 10 s so that one unanswered
    // connection does not hold up the test for a minute.
    for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<RawClient>(port, 10));
    for (auto& f : flood) {
      // Under a flood the service may drop a connection before the upgrade, so that is not a
      // failure here; an answer, if one comes, must say busy.
      if (!f->Upgraded()) continue;
      json err = f->NextReply();
      if (!err.is_null()) {
        EXPECT_EQ(err["code"], "busy");
      }
    }
    // The bound does not depend on the 60 connections: a service that gave each of them a thread
    // would go past it. The 3 is the connection limit set above.
    EXPECT_LE(procStatus(pid, "Threads"), threads + 3 + 8 + 1);
  }
  ASSERT_TRUE(alive(pid));
  // Every thread started for the connections must end once their clients are gone, back to the
  // count before the flood.
  EXPECT_LE(settledThreads(pid, threads), threads);
  EXPECT_TRUE(wholeStream());
  // One decoder, built before: the attack added none.
  EXPECT_LT(procStatus(pid, "VmRSS"), rss + 64L * 1024);
  EXPECT_EQ((*svc)->Stop(), 0);
}

// With one decoder, a stream opened as soon as the last one's closing
// handshake is over finds it free, whether that stream ended with its
// transcript or was closed midway.
TEST(LocalService, AStreamRightAfterTheLastIsNeverBusy) {
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0", "--max-sessions", "1"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  // A close frame starts with a two-byte status, high byte first: 0x03E8 is 1000, a normal
  // closure.
  const std::string normalClose("\x03\xe8", 2);
  // Forty rounds, because a decoder returned a moment too late would show up only now and then.
  for (int i = 0; i < 40; ++i) {
    RawClient cl(port);
    ASSERT_TRUE(cl.Upgraded()) << "stream " << i;
    cl.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    json started = cl.NextReply();
    // If the decoder of the round before were still taken, the reply here would be an error with
    // the code "busy".
    ASSERT_EQ(started["message"], "RecognitionStarted") << "stream " << i << ": " << started;
    cl.Send(kBinary, std::string(2048, '\0'));
    // Even rounds finish their stream and odd ones close it with audio still in progress, so both
    // ways of giving back the decoder are covered.
    if (i % 2 == 0) {
      cl.Send(kText, endJSON(1));
      ASSERT_EQ(cl.NextReply()["message"], "EndOfTranscript") << "stream " << i;
    }
    cl.Send(kClose, normalClose);
    std::pair<int, std::string> reply;
    // Acknowledgements and words may still be on their way, so messages are dropped until the
    // close reply. The -1 ends the loop if the connection is lost, and the check below then fails.
    do {
      reply = cl.Next();
    } while (reply.first != kClose && reply.first != -1);
    ASSERT_EQ(reply.first, kClose) << "stream " << i;
  }
  EXPECT_EQ((*svc)->Stop(), 0);
}

TEST(LocalService, EndsIdleAndSlowClients) {
  auto svc = Child::Start(
      KELO_LOCALSVC, {"--port", "0", "--idle-timeout-ms", "300", "--handshake-timeout-ms", "300"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  {
    RawClient idle(port, 10);
    ASSERT_TRUE(idle.Upgraded());
    // An idle client gets no close frame; the connection simply ends.
    EXPECT_EQ(idle.Next().first, -1);
    EXPECT_TRUE((*svc)->WaitForLog("no message for 300 ms", 10s));
  }
  {
    // Slowloris: a request that never ends, one byte at a time.
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    // The header line is left open and the blank line that ends a request never comes.
    std::string req = "GET /v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool cut = false;
    // A byte every 50 ms keeps the connection active, so a limit on silence alone would never cut
    // it; the 300 ms must cover the whole request. The loop gives up after about 5 s.
    for (int i = 0; i < 100 && !cut; ++i) {
      std::this_thread::sleep_for(50ms);
      cut = ::send(fd, "a", 1, MSG_NOSIGNAL) != 1;
      char c;
      // A result of 0 means that the service closed its side. MSG_DONTWAIT makes recv return -1 at
      // once while the connection is still open, which does not count as cut.
      if (!cut) cut = ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(cut);
    ::close(fd);
    EXPECT_TRUE((*svc)->WaitForLog("no complete request within 300 ms", 10s));
  }
  ASSERT_TRUE(alive((*svc)->Pid()));
  EXPECT_EQ((*svc)->Stop(), 0);
}

struct Answer {
  int status = -1;  // -1: the connection ended first
  std::string head, body;
};

// One request on a connection that stays open; reads the answer whole
// (bodies with a Content-Length only).
Answer roundTrip(int fd, const std::string& request) {
  Answer a;
  // A request sent in part counts as no answer, and the status stays -1.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return a;
  }
  std::string got;
  char buf[4096];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return a;
    got.append(buf, static_cast<size_t>(n));
  }
  a.head = got.substr(0, end);
  // The last read may have gone past the head, and whatever came with it is the beginning of the
  // body.
  a.body = got.substr(end + 4);
  size_t want = 0;
  // Without this header want stays 0, and the body is just what arrived together with the head.
  if (auto at = a.head.find("Content-Length: "); at != std::string::npos) {
    want = std::stoul(a.head.substr(at + 16));
  }
  while (a.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return a;
    a.body.append(buf, static_cast<size_t>(n));
  }
  // The status is set last, so an answer that broke off on the way keeps -1. The 9 skips "HTTP/1.1
  // ".
  if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

std::string header(const Answer& a, const std::string& name) {
  // The line break in front makes sure that a whole header name matches and not the end of a
  // longer one. The name is compared with its case.
  auto at = a.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  // The last header has no line break after it; find then gives npos, and substr runs to the end
  // of the head.
  return a.head.substr(at, a.head.find("\r\n", at) - at);
}

// Forty clients on kept-alive connections, each asking once a second (and
// coming back at once when cut off), for as long as the test lasts: a chat
// request and a recognition stream from a new client are still served.
TEST(LocalService, BusyKeptAliveClientsShutNoOneOut) {
  char tmpl[] = "/tmp/kelo-localsvc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    std::ofstream f(dir + "/script.json");
    // With a script the service answers start and end with fixed messages, so this test measures
    // who gets served and not the speed of recognition.
    f << R"({"steps":[{"on":"start","send":{"message":"RecognitionStarted"}},)"
         R"({"on":"end","send":{"message":"EndOfTranscript"}}]})";
  }
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0", "--script", dir + "/script.json"});
  testsupport::RemoveTree(dir);
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();

  constexpr int kClients = 40;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;                  // guarded by mu
  std::vector<int> served(kClients);  // guarded by mu
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value, since the loop changes it while the thread runs.
    clients.emplace_back([&, i] {
      int fd = -1;
      // The rounds are bounded, so a thread ends by itself even if stop is never set.
      for (int round = 0; round < 120; ++round) {
        if (fd < 0) fd = dial(port);
        // The path does not exist, so a 404 is the sign that the service has read and answered the
        // request.
        Answer a = fd < 0 ? Answer{} : roundTrip(fd, "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        // Taken after the network call and not before it; otherwise the forty clients would wait
        // for each other and never be busy at the same time.
        std::unique_lock<std::mutex> l(mu);
        if (a.status == 404) {
          ++served[i];
          cv.notify_all();
          // Once a second while served; at once after being cut off.
          if (cv.wait_for(l, 1s, [&] { return stop; })) break;
        } else {
          if (fd >= 0) ::close(fd);
          fd = -1;
          // A client that was cut off does not reach the wait above, so it has to look at stop
          // here.
          if (stop) break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  // The lock must be released before the joins, because each client needs mu to see stop.
  // Notifying wakes those in their one-second pause, so nobody sits it out.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : clients) t.join();
  };
  {
    // The real requests start only after each of the forty has been answered at least once, so
    // they meet a service that is already busy.
    std::unique_lock<std::mutex> l(mu);
    bool all = cv.wait_for(l, 60s, [&] {
      return std::all_of(served.begin(), served.end(), [](int n) { return n > 0; });
    });
    EXPECT_TRUE(all) << "not every kept-alive client was served";
  }

  // Three rounds while the forty go on asking, so that a single lucky slot is not enough.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    http::Request chat{.method = "POST",
                       .url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
                       .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"};
    chat.timeout = 30s;
    auto r = http::Do(base::Context::Background(), chat);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;

    RawClient cl(port, 30);
    ASSERT_TRUE(cl.Upgraded());
    cl.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    EXPECT_EQ(cl.NextReply()["message"], "RecognitionStarted");
    // No audio was sent, so the last sequence number is 0.
    cl.Send(kText, endJSON(0));
    EXPECT_EQ(cl.NextReply()["message"], "EndOfTranscript");
  }
  finish();
  ASSERT_TRUE(alive((*svc)->Pid()));
  EXPECT_EQ((*svc)->Stop(), 0);
}

// The account's endpoints against floods and hostile bodies, through the
// running service: each gets a clear error and the next real sign-in works.
TEST(LocalService, AccountSurvivesFloodsAndHostileBodies) {
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0", "--model", "/none"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // Written out as raw HTTP so that thousands of requests can share one connection through
  // roundTrip, which returns the redirect itself for the test to look at.
  auto authorizeRequest = [](const std::string& challenge, const std::string& redirect) {
    return "GET /user_management/authorize?client_id=client_kelo_local&response_type=code&"
           "code_challenge_method=S256&code_challenge=" +
           challenge + "&redirect_uri=" + base::QueryEscape(redirect) +
           " HTTP/1.1\r\nHost: x\r\n\r\n";
  };

  // More sign-ins than the account holds, none of them finished.
  {
    const std::string flood =
        authorizeRequest(auth::NewPKCEPair()->challenge, "http://127.0.0.1:5/cb");
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    // Each of the 10,050 has to get its redirect, so unfinished sign-ins must not lead to a
    // refusal. They share one connection to keep this quick.
    for (int i = 0; i < 10050; ++i) {
      Answer a = roundTrip(fd, flood);
      ASSERT_EQ(a.status, 302) << i << ": " << a.head << a.body;
    }
    ::close(fd);
  }

  // A real sign-in and a refresh still succeed.
  auto pkce = *auth::NewPKCEPair();
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  Answer redirected = roundTrip(fd, authorizeRequest(pkce.challenge, "http://127.0.0.1:5/cb"));
  ASSERT_EQ(redirected.status, 302) << redirected.body;
  std::string location = header(redirected, "Location");
  // The code is a query parameter of the redirect address, so the part after the "?" is what gets
  // searched.
  std::string code = base::QueryValue(location.substr(location.find('?') + 1), "code");
  ASSERT_FALSE(code.empty()) << location;
  auto authenticate = [&](const std::string& body) {
    http::Request req{
        .method = "POST", .url = base + "/user_management/authenticate", .body = body};
    req.headers.emplace_back("content-type", "application/json");
    return http::Do(base::Context::Background(), req);
  };
  auto signedIn = authenticate(json{
      {"client_id", "client_kelo_local"},
      {"grant_type", "authorization_code"},
      {"code", code},
      {"code_verifier",
       pkce.verifier}}.dump());
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  ASSERT_EQ(signedIn->status, 200) << signedIn->body;
  std::string refreshToken = json::parse(signedIn->body)["refresh_token"];
  // Uses the token from the sign-in just made, which shows that the account kept it despite the
  // flood.
  auto refreshed = authenticate(json{
      {"client_id", "client_kelo_local"},
      {"grant_type", "refresh_token"},
      {"refresh_token",
       refreshToken}}.dump());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;

  // A callback with a code of its own is refused.
  Answer planted =
      roundTrip(fd, authorizeRequest(pkce.challenge, "http://127.0.0.1:5/cb?code=planted"));
  EXPECT_EQ(planted.status, 400);
  // The refusal must not redirect: a Location header would send the browser on to the address that
  // was just turned down.
  EXPECT_EQ(header(planted, "Location"), "");
  EXPECT_TRUE(json::parse(planted.body, nullptr, false).contains("error")) << planted.body;
  ::close(fd);

  // Bodies too deep or too big: a JSON error, never an empty reply.
  struct Case {
    std::string name, body;
    int want;
    std::string description;
  };
  // 500,000 levels would be too many for a reader that recurses once per level. The 2 MiB body is
  // twice the limit of 1,048,576 bytes, and its blanks show that size is judged before content.
  const Case cases[] = {
      {"500,000 levels", std::string(500000, '[') + std::string(500000, ']'), 400,
       "body nested deeper than 32 levels"},
      {"2 MiB", std::string(2 << 20, ' '), 413, "request body over 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = authenticate(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(r->contentType, "application/json");
    auto j = json::parse(r->body, nullptr, false);
    EXPECT_EQ(j.value("error_description", ""), c.description) << r->body;
  }
  // A client that sends its whole oversized body without waiting for an
  // answer still reads one, with or without a length declared up front.
  const std::string big(2 << 20, 'x');
  // The first request declares its length, so it can be refused from the head alone. The second
  // sends one chunk whose size is in hex, 200000 for 2,097,152 bytes, and the service learns of it
  // only from the chunk.
  const std::string blind[] = {
      "POST /user_management/authenticate HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(big.size()) + "\r\n\r\n" + big,
      "POST /user_management/authenticate HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n" +
          fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n",
  };
  for (const auto& req : blind) {
    int c = dial(port);
    ASSERT_GE(c, 0);
    // roundTrip sends everything before it reads. If the service closed with body bytes still
    // unread, the connection could be reset and the 413 lost on its way to the client.
    Answer a = roundTrip(c, req);
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_TRUE(json::parse(a.body, nullptr, false).contains("error")) << a.body;
    ::close(c);
  }
  ASSERT_TRUE(alive((*svc)->Pid()));
  EXPECT_EQ((*svc)->Stop(), 0) << (*svc)->UnreadLog();
}

TEST(LocalService, StopsOnSigtermWhileBusy) {
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0", "--max-sessions", "2"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  // 250,000 samples are a million bytes in one message, so a stop between messages would have to
  // wait for all of it to be decoded.
  std::string chunk = noise(250000);  // 15.6 s of audio in one message
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) {
    auto cl = std::make_unique<RawClient>(port);
    ASSERT_TRUE(cl->Upgraded());
    cl->Send(kText, startJSON("pcm_f32le", 16000, "en"));
    ASSERT_EQ(cl->NextReply()["message"], "RecognitionStarted");
    // No acknowledgement is awaited, so the signal can arrive while both decoders are still at
    // work.
    cl->Send(kBinary, chunk);
    clients.push_back(std::move(cl));
  }
  // This connection never sends a byte, so the service must also give up on a request it is still
  // waiting for.
  int idle = dial(port);  // and a client mid-handshake
  // It exits by itself with status 0; a kill after 20 s would show otherwise.
  int status = (*svc)->Stop(20s);
  // False if a signal killed the process. WEXITSTATUS has a meaning only when this is true.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (idle >= 0) ::close(idle);
}

}  // namespace
}  // namespace localsvc
