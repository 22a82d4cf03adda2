// The service itself: the key check, word clean-up, and surviving clients
// that break the protocol.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "localsvc/child.h"
#include "localsvc/recognizer.h"
#include "localsvc/rt_service.h"
#include "rt/client.h"

namespace localsvc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};  // the first "en" start loads the model: slow under sanitizers
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req =
        "GET /v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawClient() { Vanish(); }

  bool Upgraded() const { return upgraded_; }

  // One masked frame (the mask key is zero, so the payload goes as it is).
  void Send(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    }
    f += std::string(4, '\0');
    f += payload;
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }

  // The next frame's opcode and payload; opcode -1 when the connection ended.
  std::pair<int, std::string> Next() {
    unsigned char h[2];
    if (!readAll(h, 2)) return {-1, ""};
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
    return {h[0] & 0x0F, payload};
  }

  void Vanish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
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

std::string startJSON(const std::string& encoding, int rate, const std::string& language) {
  return json{{"message", "StartRecognition"},
              {"audio_format", {{"type", "raw"}, {"encoding", encoding}, {"sample_rate", rate}}},
              {"transcription_config", {{"language", language}}}}
      .dump();
}

TEST(LocalService, AnswersBrokenClientsWithAnErrorAndKeepsServing) {
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0"});
  ASSERT_TRUE(svc) << svc.error().message();
  int port = (*svc)->Port();
  constexpr int kText = 1, kBinary = 2, kClose = 8;

  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> send;
    std::string wantCode;
  };
  std::vector<Case> cases = {
      {"garbage", {{kText, "\x01 not json"}}, "protocol_error"},
      {"audio first", {{kBinary, std::string(2048, '\0')}}, "protocol_error"},
      {"wrong encoding", {{kText, startJSON("pcm_s16le", 16000, "en")}}, "invalid_audio_type"},
      {"wrong rate", {{kText, startJSON("pcm_f32le", 44100, "en")}}, "invalid_audio_type"},
      {"other language", {{kText, startJSON("pcm_f32le", 16000, "de")}}, "unsupported_language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(port);
    ASSERT_TRUE(cl.Upgraded());
    for (const auto& [op, data] : c.send) cl.Send(op, data);
    auto [op, payload] = cl.Next();
    ASSERT_EQ(op, kText);
    json err = json::parse(payload);
    EXPECT_EQ(err["message"], "Error");
    EXPECT_EQ(err["code"], c.wantCode);
    EXPECT_TRUE(err["reason"].is_string());
    EXPECT_EQ(cl.Next().first, kClose);
  }
  {
    // A client that vanishes in the middle of a stream.
    RawClient cl(port);
    ASSERT_TRUE(cl.Upgraded());
    cl.Send(kText, startJSON("pcm_f32le", 16000, "en"));
    EXPECT_EQ(json::parse(cl.Next().second)["message"], "RecognitionStarted");
    cl.Send(kBinary, std::string(2048, '\0'));
    cl.Vanish();
    EXPECT_TRUE((*svc)->WaitForLog("connection lost", 10s));
  }

  // The language error reaches the real client as its set-up error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto de = rt::Session::NewSession(ctx, "k", (*svc)->URL(), "de", {}, 0.7);
  ASSERT_FALSE(de);
  EXPECT_EQ(de.error().message(),
            "RecognitionStarted: server error unsupported_language: language \"de\" is not "
            "supported; only \"en\" is");

  // And the service still serves a whole stream of silence.
  auto s = rt::Session::NewSession(ctx, "k", (*svc)->URL(), "en", rt::KeloVocab(), 0.7);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<float> silence(512, 0.0f);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*s)->SendAudio(silence));
  ASSERT_TRUE((*s)->Finish());
  while ((*s)->Tokens().Receive(ctx)) {
  }
  EXPECT_TRUE((*s)->Tokens().Closed());
  (*s)->Close();
  cancel();
  EXPECT_EQ((*svc)->Stop(), 0);  // SIGTERM ends it cleanly
}

}  // namespace
}  // namespace localsvc
