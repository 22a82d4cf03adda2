// The client against the real local service on loopback: scripted replies
// for exact protocol behaviour, live recognition for the end-to-end case.
#include "rt/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "rt/protocol.h"
#include "support/hostile_server.h"
#include "support/localsvc_child.h"
#include "support/process.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

// A script step names the client event that fires it under "on" and the reply under "send". Here
// the reply is a single object; other scripts give a list of messages.
const json kStarted = {{"on", "start"}, {"send", {{"message", "RecognitionStarted"}}}};
const json kEndOnEOS = {{"on", "end"}, {"send", {{"message", "EndOfTranscript"}}}};
// 2,048 zero bytes are 512 float32 samples of silence, or 32 ms at 16 kHz. The scripted tests
// depend only on the size and number of chunks, not on their sound.
const std::string kChunk(2048, '\0');

// mkdtemp writes the unique suffix over the X characters, so the template has to be a writable
// array and not a pointer to a literal.
std::string makeTempDir() {
  char tmpl[] = "/tmp/kelo-rt-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// A scripted kelo-localsvc child and the record of what it received.
class Service {
 public:
  // Order matters here: the child is given the script's path on its command line, so the file has
  // to be complete before the child starts. Port 0 leaves the choice of port to the system, so
  // tests ask URL() or Port() for it afterwards.
  explicit Service(const json& steps, std::vector<std::string> extraArgs = {}) {
    dir_ = makeTempDir();
    record_ = dir_ + "/record.jsonl";
    std::string script = dir_ + "/script.json";
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the script before the child can read it.
    std::ofstream(script) << json{{"record", record_}, {"steps", steps}}.dump();
    std::vector<std::string> args = {"--port", "0", "--script", script};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto c = localsvc::Child::Start(KELO_LOCALSVC, args);
    // A constructor cannot use the ASSERT macros, which return from the function. The failure is
    // recorded instead and child_ stays null, which the other methods check for.
    if (!c) {
      ADD_FAILURE() << c.error().message();
    } else {
      child_ = std::move(*c);
    }
  }
  ~Service() { std::system(("rm -rf " + dir_).c_str()); }

  // Without a child, the port 1 fallback lets a test run into an ordinary failed dial and report
  // it, instead of dereferencing a null pointer.
  std::string URL() const { return child_ ? child_->URL() : "ws://127.0.0.1:1/v2"; }
  int Port() const { return child_ ? child_->Port() : 1; }

  // Waits for the service's line about the end of a connection.
  std::string ConnectionEnd() {
    // Gives an empty string after a recorded failure, so the caller's own match on the text fails
    // as well and the test goes on.
    auto line = child_ ? child_->WaitForLog("audio messages", 10s) : std::nullopt;
    EXPECT_TRUE(line) << "no connection log line";
    return line.value_or("");
  }

  // The client events recorded since the last call.
  std::vector<json> Events() {
    // Reads the whole record, one JSON object per line, then empties the file. Call it once the
    // connection has ended (after ConnectionEnd): a line written between the reading and the
    // truncation would be lost.
    std::vector<json> out;
    std::ifstream f(record_);
    std::string line;
    while (std::getline(f, line)) out.push_back(json::parse(line));
    std::ofstream truncate(record_, std::ios::trunc);
    return out;
  }

 private:
  std::string dir_, record_;
  std::unique_ptr<localsvc::Child> child_;
};

// Opens a session with test defaults. The context covers only the set-up, so cancelling it right
// after NewSession releases the timer without touching the running session.
base::Result<std::unique_ptr<Session>> open(const std::string& url, const std::string& key = "k",
                                            const std::vector<AdditionalVocab>& vocab = KeloVocab(),
                                            double maxDelay = 0.7,
                                            std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto s = Session::NewSession(ctx, key, url, "en", vocab, maxDelay);
  cancel();
  return s;
}

// What drain() collected. closed separates a queue that really ended from a wait that ran out of
// time, since tokens alone cannot show the difference.
struct Drained {
  std::vector<transcript::Token> tokens;
  bool closed = false;
};

// Receives until the queue is closed and empty or the limit passes. Receive gives nothing in both
// cases, so the reason has to be worked out after the loop.
Drained drain(Session& s, std::chrono::milliseconds limit = 10s) {
  Drained d;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  while (auto t = s.Tokens().Receive(ctx)) d.tokens.push_back(std::move(*t));
  // Has to be evaluated before cancel(), because cancelling ends the context too and would make
  // every drain look timed out.
  d.closed = s.Tokens().Closed() && !ctx.Done();
  cancel();
  return d;
}

// An AddTranscript of one word, padded to exactly `size` bytes.
std::string paddedTranscript(size_t size) {
  // The filler goes into an extra "pad" key, so the message stays valid JSON and still yields one
  // token. size must be at least the length of head plus tail, as the unsigned subtraction would
  // otherwise wrap round to a huge count.
  std::string head =
      R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[{"content":"big"}]}],"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Checks the builder directly, without a connection: how max_delay is spelled, and that a number
// JSON cannot express is an error.
TEST(StartRecognitionJSON, WritesNumbersInShortestForm) {
  struct Case {
    double maxDelay;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0.7, "0.7"}, {1, "1"}, {2.25, "2.25"}, {1e-5, "1e-05"}}) {
    auto s = startRecognitionJSON("en", {}, c.maxDelay);
    ASSERT_TRUE(s);
    // The comma after the number pins its end. For maxDelay 1 the text must be "1,", so "1.0,"
    // does not match, and neither would a long expansion of 0.7.
    EXPECT_THAT(*s, HasSubstr(R"("max_delay":)" + c.want + ",")) << c.maxDelay;
  }
  // JSON has no NaN, so the builder must return an error and leave no message that could be sent.
  auto nan = startRecognitionJSON("en", {}, std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
}

// Compares what the service recorded with complete expected strings, so key order, spacing and
// number format are all part of the check. One service handles all the cases, one connection after
// another.
TEST(Session, SendsTheHandshakeAndMessagesExactly) {
  Service svc(json::array({kStarted, kEndOnEOS}));
  // The expected StartRecognition is put together as head, max_delay, middle and optional
  // vocabulary, so each case spells out only what differs.
  const std::string cfgHead =
      R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_f32le","sample_rate":16000},"transcription_config":{"language":"en",)";
  const std::string cfgMid =
      R"("max_delay_mode":"flexible","enable_partials":false,"operating_point":"enhanced")";
  struct Case {
    std::vector<AdditionalVocab> vocab;
    double maxDelay;
    int chunks;
    std::string wantStart;
    std::string wantEnd;
  };
  // The cases cover a full vocabulary entry, an empty vocabulary (the additional_vocab key is left
  // out altogether) and an entry without sounds_like (that key is left out). In the last one the
  // quotes are escaped while é goes out as plain UTF-8. The second case sends no audio and so ends
  // with last_seq_no 0.
  std::vector<Case> cases = {
      {KeloVocab(), 0.7, 3,
       cfgHead + R"("max_delay":0.7,)" + cfgMid +
           R"(,"additional_vocab":[{"content":"Kelo","sounds_like":["kello","kilo","keh-lo"]}]}})",
       R"({"message":"EndOfStream","last_seq_no":3})"},
      {{},
       1,
       0,
       cfgHead + R"("max_delay":1,)" + cfgMid + "}}",
       R"({"message":"EndOfStream","last_seq_no":0})"},
      {{{"Café \"quoted\"", {}}},
       2.5,
       1,
       cfgHead + R"("max_delay":2.5,)" + cfgMid +
           R"(,"additional_vocab":[{"content":"Café \"quoted\""}]}})",
       R"({"message":"EndOfStream","last_seq_no":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantStart);
    auto s = open(svc.URL(), "k", c.vocab, c.maxDelay);
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < c.chunks; ++i) ASSERT_TRUE((*s)->SendAudio(kChunk));
    // The same count must come back as last_seq_no in the EndOfStream recorded below.
    EXPECT_EQ((*s)->SeqNo(), c.chunks);
    ASSERT_TRUE((*s)->Finish());
    EXPECT_TRUE(drain(**s).closed);
    (*s)->Close();
    // Waiting for the end of the connection first means the record read next can include the close
    // event.
    EXPECT_THAT(svc.ConnectionEnd(), HasSubstr("client closed with 1000"));

    auto ev = svc.Events();
    // The four fixed events are upgrade, StartRecognition, EndOfStream and close. With 3 chunks
    // that makes 7: the audio sits at 2 to 4, EndOfStream at 5 and close at 6.
    ASSERT_EQ(ev.size(), 4u + c.chunks);
    EXPECT_EQ(ev[0]["event"], "upgrade");
    // Both no_context_takeover parameters are offered, so compression state need not be carried
    // from one message to the next in either direction.
    std::string ext = ev[0]["extensions"];
    EXPECT_THAT(ext, HasSubstr("permessage-deflate"));
    EXPECT_THAT(ext, HasSubstr("client_no_context_takeover"));
    EXPECT_THAT(ext, HasSubstr("server_no_context_takeover"));
    EXPECT_EQ(ev[0]["protocol"], "");
    EXPECT_EQ(ev[1]["data"], c.wantStart);
    for (int i = 0; i < c.chunks; ++i) {
      EXPECT_EQ(ev[2 + i]["event"], "binary");
      EXPECT_EQ(ev[2 + i]["size"], 2048);
    }
    EXPECT_EQ(ev[2 + c.chunks]["data"], c.wantEnd);
    EXPECT_EQ(ev[3 + c.chunks]["event"], "close");
  }
}

// Follows results from JSON to tokens: the first alternative wins, an item without alternatives
// gives no token, and messages with wrong types are skipped without ending the stream.
TEST(Session, TurnsTranscriptItemsIntoTokens) {
  json transcript = {
      {"message", "AddTranscript"},
      {"metadata", {{"transcript", "hello."}, {"start_time", 0.5}, {"end_time", 1.25}}},
      {"results",
       {{{"type", "word"},
         {"start_time", 0.5},
         {"end_time", 0.9},
         {"is_eos", false},
         {"alternatives",
          {{{"content", "hello"}, {"confidence", 0.93}, {"language", "en"}, {"tags", {"a"}}},
           {{"content", "yellow"}, {"confidence", 0.5}}}}},
        {{"type", "word"}, {"start_time", 0.9}, {"end_time", 1.0}, {"alternatives", json::array()}},
        {{"type", "punctuation"},
         {"start_time", 1.0},
         {"end_time", 1.25},
         {"is_eos", true},
         {"alternatives", {{{"content", "."}, {"confidence", 1}, {"tags", {"Disfluency"}}}}}}}}};
  // The three raw messages must leave no trace: one is not JSON, one is an Error whose code is a
  // number, and one has text where confidence should be a number. The binary message after them
  // shows that reading went on.
  json steps = {
      kStarted,
      {{"on", "audio"},
       {"count", 1},
       {"send", {{{"message", "AudioAdded"}, {"seq_no", 1}}, transcript}},
       {"send_raw",
        {"not json", R"({"message":"Error","code":4,"reason":"number code"})",
         R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[{"content":"typed","confidence":"high"}]}]})"}},
       // Binary server messages are decoded like text ones.
       {"send_binary",
        R"({"message":"AddTranscript","results":[{"type":"word","start_time":2,"end_time":2.5,"alternatives":[{"content":"world"}]}]})"}},
      kEndOnEOS};
  Service svc(steps);
  auto s = open(svc.URL());
  ASSERT_TRUE(s) << s.error().message();
  // Capturing starts before the audio goes out, as the reply may be handled at once. Had the Error
  // with the numeric code been acted on, its "[rt] error" line would show up here.
  testing::internal::CaptureStdout();
  ASSERT_TRUE((*s)->SendAudio(kChunk));
  ASSERT_TRUE((*s)->Finish());
  auto d = drain(**s);
  (*s)->Close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(d.closed);
  // Two tokens come from the first transcript, whose second item has no alternatives, none from
  // the raw messages and one from the binary message.
  ASSERT_EQ(d.tokens.size(), 3u);
  const auto& h = d.tokens[0];
  EXPECT_EQ(h.Type, "word");
  EXPECT_EQ(h.Content, "hello");
  // Exact comparison works for these doubles because the JSON text is written so that it parses
  // back to the same value.
  EXPECT_EQ(h.StartTime, 0.5);
  EXPECT_EQ(h.EndTime, 0.9);
  EXPECT_EQ(h.Confidence, 0.93);
  EXPECT_EQ(h.Tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(h.IsEOS);
  const auto& p = d.tokens[1];
  EXPECT_EQ(p.Content, ".");
  EXPECT_TRUE(p.IsPunct());
  EXPECT_TRUE(p.IsEOS);
  EXPECT_TRUE(p.IsTaggedDisfluency());
  EXPECT_EQ(d.tokens[2].Content, "world");
  EXPECT_EQ(d.tokens[2].StartTime, 2);
}

// Records the state of the queue from inside the hook, which shows the order: the hook runs first,
// then the tokens are queued or the queue is closed.
TEST(Session, HookSeesEachDecodableMessageBeforeItIsActedOn) {
  json steps = {kStarted,
                {{"on", "audio"},
                 {"count", 1},
                 {"send",
                  {{{"message", "AudioAdded"}, {"seq_no", 1}},
                   {{"message", "AddTranscript"},
                    {"results", {{{"type", "word"}, {"alternatives", {{{"content", "one"}}}}}}}}}},
                 {"send_raw", "{broken"}},
                kEndOnEOS};
  Service svc(steps);
  auto s = open(svc.URL());
  ASSERT_TRUE(s) << s.error().message();
  // These vectors are filled on the read thread without a lock. That holds only because the test
  // looks at them after drain() has seen the queue close.
  std::vector<std::string> seen;
  std::vector<size_t> queued;  // tokens on the queue when each message was seen
  std::vector<bool> closed;
  Session* sp = s->get();
  // Installing from a separate thread exercises the promise that the hook can be set from any
  // thread while the read loop runs.
  std::thread installer([&] {
    sp->OnRawMessage([&, sp](const std::string& raw) {
      seen.push_back(json::parse(raw)["message"]);
      queued.push_back(sp->Tokens().Size());
      closed.push_back(sp->Tokens().Closed());
    });
  });
  // Joining before the first SendAudio guarantees that the hook is in place in time, since the
  // script sends its remaining messages only in answer to the audio or to EndOfStream.
  installer.join();
  ASSERT_TRUE((*s)->SendAudio(kChunk));
  ASSERT_TRUE((*s)->Finish());
  auto d = drain(**s);
  (*s)->Close();
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(d.tokens.size(), 1u);
  // The read loop has ended, so the hook's record is complete and stable.
  EXPECT_EQ(seen, (std::vector<std::string>{"AudioAdded", "AddTranscript", "EndOfTranscript"}));
  // Index 1 is AddTranscript: its own token was not yet queued when the hook saw it. Index 2 is
  // EndOfTranscript, seen while the queue was still open. "{broken" has no entry because it cannot
  // be decoded.
  EXPECT_EQ(queued[1], 0u);
  EXPECT_FALSE(closed[2]);
}

// Whatever way the server ends the conversation, the queue must close, tokens that came before the
// end must be kept, and Finish and repeated Close calls must still return.
TEST(Session, TokenStreamEndsOnceOnEveryServerSideEnd) {
  struct Case {
    std::string name;
    json after1;  // the step fired by the first audio message
    size_t wantTokens;
    std::string wantStdout;
  };
  json one = {{"message", "AddTranscript"},
              {"results", {{{"type", "word"}, {"alternatives", {{{"content", "one"}}}}}}}};
  // The last two cases mark the edge of kReadLimit: 32,768 bytes are accepted and give a token,
  // while 32,769 end the read loop, so the valid message sent after them gives none.
  std::vector<Case> cases = {
      {"error",
       {{"send", {{{"message", "Error"}, {"code", "quota_exceeded"}, {"reason", "no more"}}}}},
       0,
       "[rt] error quota_exceeded: no more\n"},
      {"end of transcript, connection open",
       {{"send", {one, {{"message", "EndOfTranscript"}}}}},
       1,
       ""},
      {"server drops the connection", {{"send", {one}}, {"drop", true}}, 1, ""},
      {"server closes", {{"send", {one}}, {"close", 1001}, {"reason", "bye"}}, 1, ""},
      {"message at the limit",
       {{"send_raw", {paddedTranscript(kReadLimit), R"({"message":"EndOfTranscript"})"}}},
       1,
       ""},
      {"message over the limit",
       {{"send_raw", {paddedTranscript(kReadLimit + 1), one.dump()}}},
       0,
       ""},
  };
  // Taken by value because the loop adds the trigger, the first audio message, to the case's own
  // step.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.after1["on"] = "audio";
    c.after1["count"] = 1;
    Service svc(json::array({kStarted, c.after1}));
    auto s = open(svc.URL());
    ASSERT_TRUE(s) << s.error().message();
    testing::internal::CaptureStdout();
    ASSERT_TRUE((*s)->SendAudio(kChunk));
    auto d = drain(**s);
    // Read only after drain(): the read loop prints the error line before it ends, so by then the
    // output is complete.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.wantStdout);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.tokens.size(), c.wantTokens);
    (void)(*s)->Finish();  // its own send error, if any; must not hang
    (*s)->Close();
    (*s)->Close();
    // The session was ended by the server and then closed twice; the queue must simply stay
    // closed.
    EXPECT_TRUE((*s)->Tokens().Closed());
  }
}

// A failed set-up must name the step that failed, carry the right kind of error and, where the
// client is the one to end the connection, close it with 1011.
TEST(Session, SetupFailsWithTheStepAndClosesWith1011) {
  struct Case {
    std::string name;
    json onStart;
    std::string wantErr;  // empty: set-up succeeds
    std::string wantLog;
    // Null where neither ErrServer nor ErrUnauthorized may match.
    const base::Sentinel* wantKind = nullptr;
  };
  std::vector<Case> cases = {
      {"server error",
       {{"send", {{{"message", "Error"}, {"code", "invalid_model"}, {"reason", "no such model"}}}}},
       "RecognitionStarted: server error invalid_model: no such model",
       "client closed with 1011",
       &ErrServer},
      // The caller renews a refused key, so a refusal must be told from other errors.
      {"key not authorised",
       {{"send", {{{"message", "Error"}, {"code", "not_authorised"}, {"reason", "bad key"}}}}},
       "RecognitionStarted: server error not_authorised: bad key",
       "client closed with 1011",
       &ErrUnauthorized},
      {"server closes",
       {{"close", 1011}, {"reason", "busy"}},
       "RecognitionStarted: websocket: close 1011 (internal server error): busy",
       ""},
      {"other and undecodable messages first",
       {{"send_raw",
         {"garbage", R"({"message":"Error","code":5})", R"({"message":"Info"})",
          R"({"message":"RecognitionStarted"})"}}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json step = c.onStart;
    step["on"] = "start";
    Service svc(json::array({step}));
    auto s = open(svc.URL());
    // Undecodable or unrelated messages before RecognitionStarted are passed over, so this set-up
    // succeeds. The session is closed by its destructor when s goes out of scope.
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.wantErr);
    // Both kinds are tested in every failing case, so a refused key that also counted as
    // ErrServer, or the reverse, would be noticed.
    EXPECT_EQ(base::Is(s.error(), ErrUnauthorized), c.wantKind == &ErrUnauthorized);
    EXPECT_EQ(base::Is(s.error(), ErrServer), c.wantKind == &ErrServer);
    // Left empty where the server closes first, as the client then has no 1011 of its own to send.
    if (!c.wantLog.empty()) {
      EXPECT_THAT(svc.ConnectionEnd(), HasSubstr(c.wantLog));
    }
  }

  // An empty script answers nothing, so the 200 ms context is what ends the wait. The error's
  // prefix shows that dialling and sending StartRecognition had already succeeded.
  Service silent(json::array());
  auto s = open(silent.URL(), "k", KeloVocab(), 0.7, 200ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "RecognitionStarted: context deadline exceeded");
}

// Dial errors must quote the URL with any user and password masked, and must carry the kind a
// caller uses to explain them.
TEST(Session, DialFailuresNameTheURL) {
  Service keyed(json::array({kStarted}), {"--key", "right-key"});
  auto ok = open(keyed.URL(), "right-key");
  EXPECT_TRUE(ok) << ok.error().message();
  auto refused = open(keyed.URL(), "wrong-key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial " + keyed.URL() + ": websocket: bad handshake (HTTP 401 Unauthorized)");
  EXPECT_TRUE(base::Is(refused.error(), ErrUnauthorized));

  // A port nobody listens on: bound, then released.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind picks a free port and getsockname reads it back. The
  // socket is never put into listening, and once it is closed a connection to that port is
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::string dead = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v2";

  // Both URLs point at the running service, so these failures come from the scheme and not from a
  // port without a listener.
  std::string http = "http://127.0.0.1:" + std::to_string(keyed.Port()) + "/v2";
  std::string wss = "wss://127.0.0.1:" + std::to_string(keyed.Port()) + "/v2";
  std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string url, want;
    const base::Sentinel* kind;
  };
  // The masking has to work even when the URL cannot be parsed: "user:secret@host:80" has no
  // scheme and still appears as "***@host:80".
  for (const auto& c : std::vector<Case>{
           {dead, "dial " + dead + ": Connection refused", &ErrRefused},
           // A password in the URL is never repeated.
           {"ws://user:secret@127.0.0.1:" + port + "/v2",
            "dial ws://***@127.0.0.1:" + port + "/v2: Connection refused", &ErrRefused},
           {http, "dial " + http + ": malformed ws or wss URL", &ErrBadURL},
           {"ws://", "dial ws://: malformed ws or wss URL", &ErrBadURL},
           {"user:secret@host:80", "dial ***@host:80: malformed ws or wss URL", &ErrBadURL},
           // TLS against a plain-text server fails in the TLS handshake.
           {wss, "dial " + wss + ": ", nullptr},
       }) {
    auto s = open(c.url, "right-key");
    ASSERT_FALSE(s) << c.url;
    // Only the start is compared, because the cause of the TLS failure is worded by the TLS
    // library; that case has no kind either.
    EXPECT_THAT(s.error().message(), testing::StartsWith(c.want));
    if (c.kind) {
      EXPECT_TRUE(base::Is(s.error(), *c.kind)) << c.url;
    }
  }
}

// Nobody takes tokens here, so the read loop ends up waiting for room in the queue. Close must
// break that wait and still complete the closing handshake.
TEST(Session, CloseEndsAReadLoopHeldBackByAFullQueue) {
  json results = json::array();
  for (int i = 0; i < 50; ++i) {
    results.push_back({{"type", "word"}, {"alternatives", {{{"content", "w"}}}}});
  }
  json msg = {{"message", "AddTranscript"}, {"results", results}};
  json many = json::array();
  for (int i = 0; i < 12; ++i) many.push_back(msg);  // 600 tokens, more than the queue holds
  Service svc(json::array({kStarted, {{"on", "audio"}, {"count", 1}, {"send", many}}}));
  auto s = open(svc.URL());
  ASSERT_TRUE(s) << s.error().message();
  // Sixteen places are enough for the counts of all 12 messages, so TrySend drops none and the
  // hook does not hold up the read loop itself.
  base::Channel<int> seen(16);
  // Atomic because the hook increments it on the read thread while the test thread reads it.
  std::atomic<int> n{0};
  (*s)->OnRawMessage([&](const std::string&) { seen.TrySend(++n); });
  ASSERT_TRUE((*s)->SendAudio(kChunk));
  // The 11th message brings the 501st to 550th tokens: the queue fills up
  // while they are put on it, and the read loop waits for room.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  while (auto v = seen.Receive(ctx)) {
    if (*v == 11) break;
  }
  cancel();
  // Ten messages fill 500 of the 512 places. The 11th fits 12 more tokens and waits with the 13th,
  // so the hook cannot have seen the 12th message yet.
  ASSERT_EQ(n.load(), 11);
  (*s)->Close();
  EXPECT_TRUE((*s)->Tokens().Closed());
  EXPECT_LE((*s)->Tokens().Size(), kTokenQueueCapacity);
  // Still 11 after Close: the read loop ended where it was waiting and did not go on to the last
  // message.
  EXPECT_EQ(n.load(), 11);
  EXPECT_THAT(svc.ConnectionEnd(), HasSubstr("client closed with 1000"));
}

using Hostile = testsupport::HostileServer;
using On = Hostile::On;
using Then = Hostile::Then;
// The counterpart of kStarted for the hostile server, which is scripted with single WebSocket
// frames instead of JSON steps.
const Hostile::Frame kStartedFrame = Hostile::Text(R"({"message":"RecognitionStarted"})");

// Builds the message with the JSON library, whose dump() throws on text that is not UTF-8. Tests
// that need invalid bytes therefore write the message out by hand.
std::string addTranscript(const std::vector<std::string>& words) {
  json results = json::array();
  for (const auto& w : words) {
    results.push_back({{"type", "word"}, {"alternatives", {{{"content", w}}}}});
  }
  return json{{"message", "AddTranscript"}, {"results", results}}.dump();
}

// Limits no test waits out: a case that ends proves it was seen at once.
const Limits kPatient{std::chrono::seconds(60), std::chrono::seconds(60)};

// Each case sends one good transcript and then breaks the connection, in most of them while the
// socket stays open. The read loop must notice the failure itself and not wait for the server to
// hang up.
TEST(Session, AFailedConnectionEndsTheTokenStreamAtOnce) {
  struct Case {
    std::string name;
    Hostile::Step step;  // after the first audio message
    std::string wantCause;
  } cases[] = {
      {"text that is not UTF-8, connection held open",
       {On::Audio,
        {Hostile::Text(addTranscript({"one"})), Hostile::Text("{\"message\":\"\xff\xfe\"}")},
        Then::Hold},
       "websocket: invalid message from the server"},
      {"close frame, connection held open",
       {On::Audio, {Hostile::Text(addTranscript({"one"})), Hostile::Close(1000)}, Then::Hold},
       "websocket: close 1000 (normal)"},
      {"a message over the size limit, connection held open",
       {On::Audio,
        {Hostile::Text(addTranscript({"one"})), Hostile::Text(std::string(kReadLimit + 1, ' '))},
        Then::Hold},
       "The WebSocket message exceeded the locally configured limit"},
      {"connection dropped", {On::Audio, {Hostile::Text(addTranscript({"one"}))}, Then::Drop}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hostile srv({{{On::Start, {kStartedFrame}}, c.step}});
    auto s = Session::NewSession(base::Context::Background(), "k", srv.URL(), "en", KeloVocab(),
                                 0.7, kPatient);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->SendAudio(kChunk));
    // The 30 s here are shorter than the 60 s of kPatient, so a read loop that ended only through
    // a limit would leave closed false and fail the test.
    auto d = drain(**s, 30s);
    ASSERT_TRUE(d.closed);
    ASSERT_EQ(d.tokens.size(), 1u) << "what came before the failure is kept";
    EXPECT_EQ(d.tokens[0].Content, "one");
    auto cause = (*s)->EndCause();
    ASSERT_TRUE(cause.has_value());
    // For the dropped connection only the presence of a cause is checked, not its wording. A close
    // with status 1000 still counts as a cause, because no EndOfTranscript came before it.
    if (!c.wantCause.empty()) {
      EXPECT_EQ(cause->message(), c.wantCause);
    }
    // Later writes fail at once instead of waiting on a dead connection.
    EXPECT_FALSE((*s)->Finish());
    (*s)->Close();
  }
}

// The server keeps reading but says nothing after EndOfStream, so finishIdle alone can end the
// read loop.
TEST(Session, ServerSilentAfterEndOfStreamEndsTheReadAtTheIdleLimit) {
  // Messages before EndOfStream do not count; silence after it does.
  Hostile srv({{{On::Start, {kStartedFrame}},
                {On::Audio, {Hostile::Text(addTranscript({"one"}))}},
                {On::End, {}, Then::Read}}});
  auto s = Session::NewSession(base::Context::Background(), "k", srv.URL(), "en", KeloVocab(), 0.7,
                               Limits{std::chrono::seconds(60), 200ms});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->SendAudio(kChunk));
  ASSERT_TRUE((*s)->Finish());
  // With the write limit at 60 s and this wait at 30 s, a closed queue can only be the work of the
  // 200 ms idle limit.
  auto d = drain(**s, 30s);
  ASSERT_TRUE(d.closed);
  EXPECT_EQ(d.tokens.size(), 1u);
  auto cause = (*s)->EndCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->message(), "no message from the service for 200ms after EndOfStream");
  EXPECT_TRUE(base::Is(*cause, ErrStalled));
  (*s)->Close();
  // The connection was dropped, not closed with a handshake nobody answers.
  EXPECT_TRUE(srv.WaitFor([](auto& ev) { return !ev.empty() && ev.back() == "gone"; }));
}

// Covers both ways out of a blocked write: the write limit running out, and Close called from
// another thread.
TEST(Session, WritesGiveUpWhenTheServerStopsReading) {
  const std::string big(size_t{64} * 1024, '\0');  // fills the socket buffers quickly
  {
    Hostile srv({{{On::Start, {kStartedFrame}, Then::Hold}}});
    auto s = Session::NewSession(base::Context::Background(), "k", srv.URL(), "en", KeloVocab(),
                                 0.7, Limits{200ms, std::chrono::seconds(60)});
    ASSERT_TRUE(s) << s.error().message();
    // A default Result<void> is a success, so the loop starts and then runs until the first failed
    // send. The count caps it at about 6.5 GB if no write ever fails.
    base::Result<void> st;
    for (int i = 0; i < 100000 && st; ++i) st = (*s)->SendAudio(big);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrStalled)) << st.error().message();
    EXPECT_EQ(st.error().message(), "the service took no data for 200ms; connection dropped");
    // After the drop a further write must fail too, in line with the rule that a dropped
    // connection takes no more data.
    EXPECT_FALSE((*s)->Finish()) << "the connection is gone";
    (*s)->Close();
  }
  {
    // Close from another thread ends a write that would otherwise wait a minute.
    Hostile srv({{{On::Start, {kStartedFrame}, Then::Hold}}});
    auto s = Session::NewSession(base::Context::Background(), "k", srv.URL(), "en", KeloVocab(),
                                 0.7, kPatient);
    ASSERT_TRUE(s) << s.error().message();
    // Closed by the writer once its loop has ended, so the main thread can tell a blocked writer
    // from one that has stopped.
    base::Event failed;
    std::thread writer([&] {
      for (int i = 0; i < 100000; ++i) {
        if (!(*s)->SendAudio(big)) break;
      }
      failed.Close();
    });
    // Expects the wait to time out: the writer must still be busy after 300 ms, so that Close
    // meets a write in progress.
    EXPECT_FALSE(failed.WaitFor(300ms)) << "the server never stopped the writer";
    (*s)->Close();
    // The writer uses s and failed by reference, so it has to be joined before either goes out of
    // scope.
    writer.join();
    EXPECT_TRUE(failed.IsClosed());
  }
}

// stdout of the calls in f, as a terminal would receive it.
template <typename F>
std::string stdoutOf(F f) {
  // Output counts only if it is written before f returns, so f has to wait for whatever the read
  // thread prints.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Text from the server ends up in front of a user or on a terminal. In tokens control characters
// are removed; in the printed error they are shown as visible escapes.
TEST(Session, RecognisedTextAndServerErrorsCarryNoControlCharacters) {
  // U+202E turns the direction of the text after it. It is a format character and not an ASCII
  // control, yet it has to be removed from tokens as well.
  const std::string rlo = "\u202E";
  Hostile srv(
      {{{On::Start, {kStartedFrame}},
        {On::Audio,
         {Hostile::Text(addTranscript({"x", "\ntouch pwned\n", "\x1b]0;title\x07", "a" + rlo + "b",
                                       "\t", "", "caf\u00e9"})),
          Hostile::Text(json{
              {"message", "Error"}, {"code", "\x1b[2J"}, {"reason", "\x1b]52;c;aGk=\x07 and \r\n"}}
                            .dump())}}}});
  auto s = open(srv.URL());
  ASSERT_TRUE(s) << s.error().message();
  Drained d;
  // An ASSERT inside the lambda leaves only the lambda. If the send failed, d would keep closed ==
  // false and the check after this block would stop the test.
  std::string out = stdoutOf([&] {
    ASSERT_TRUE((*s)->SendAudio(kChunk));
    d = drain(**s);
  });
  ASSERT_TRUE(d.closed);
  std::vector<std::string> words;
  for (auto& t : d.tokens) words.push_back(t.Content);
  // A word that was nothing but controls is gone, and so is an empty one.
  EXPECT_EQ(words, (std::vector<std::string>{"x", "touch pwned", "]0;title", "ab", "caf\u00e9"}));
  // Escape becomes \e, the bell \x07, and carriage return and line feed \r\n, all as printable
  // text. The one real line feed is the one that ends the printed line.
  EXPECT_EQ(out, "[rt] error \\e[2J: \\e]52;c;aGk=\\x07 and \\r\\n\n");
  auto cause = (*s)->EndCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(base::Is(*cause, ErrServer));
  (*s)->Close();
}

TEST(Session, HostileMessagesAreSkippedOrCounted) {
  // Nesting as deep as the size limit allows, then a flood: every message is
  // read, none crashes the decoder, and the transcript after them arrives.
  std::string deep = R"({"message":"AddTranscript","results":)";
  // Each level costs two bytes, an opening and a closing bracket. The 37-byte head leaves room for
  // 16,364 levels, 32,766 bytes in all; going over kReadLimit would end the read loop before the
  // decoder saw the message.
  size_t depth = (kReadLimit - deep.size() - 2) / 2;
  deep += std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string deepObj = "{\"message\":\"Info\",\"x\":";
  // A level takes six bytes, five to open and one to close, so dividing by seven leaves some
  // slack: 4,677 levels make 28,086 bytes, inside the limit.
  size_t objDepth = (kReadLimit - deepObj.size() - 1) / 7;
  for (size_t i = 0; i < objDepth; ++i) deepObj += "{\"a\":";
  deepObj += "1" + std::string(objDepth, '}') + "}";
  Hostile::Step flood{On::Audio, {Hostile::Text(addTranscript({"w"}))}};
  // 2,000 tokens are far more than the 512 places in the queue, so the read loop has to wait for
  // drain() again and again without losing any.
  flood.repeat = 2000;
  Hostile srv({{{On::Start, {kStartedFrame}},
                {On::Audio, {Hostile::Text(deep), Hostile::Text(deepObj)}},
                flood,
                {On::Audio,
                 {Hostile::Text(addTranscript({"last"})),
                  Hostile::Text(R"({"message":"EndOfTranscript"})")}}}});
  auto s = open(srv.URL());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->SendAudio(kChunk));
  auto d = drain(**s, 60s);
  ASSERT_TRUE(d.closed);
  // The flood gives 2,000 tokens and the closing transcript one; the two deeply nested messages
  // add none.
  ASSERT_EQ(d.tokens.size(), 2001u);
  EXPECT_EQ(d.tokens.back().Content, "last");
  EXPECT_FALSE((*s)->EndCause().has_value());
  (*s)->Close();
}

// End to end with synthesised speech, sent at the pace of a live microphone while a second thread
// collects the tokens.
TEST(Session, RecognisesSpeechWhileItIsSpoken) {
  std::string dir = makeTempDir();
  const std::vector<std::string> sentences = {"please call me tomorrow morning at nine o'clock",
                                              "we will meet again next week"};
  std::string first = testsupport::Speak(dir, "a", sentences[0]);
  std::string second = testsupport::Speak(dir, "b", sentences[1]);
  // The audio is already held in the two strings. Removing the directory before the assertions
  // means a failed one does not leave it behind.
  std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  // Whole utterances: the recogniser's second pass, which only they get,
  // hears this voice best; the client is what is tested here.
  auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0", "--finals", "utterance"});
  ASSERT_TRUE(svc) << svc.error().message();
  auto s = open((*svc)->URL(), "k", KeloVocab(), 0.7, 60s);
  ASSERT_TRUE(s) << s.error().message();

  // Written by the reader thread alone and looked at only after join(). The running count is kept
  // in the atomic heard, because the main thread reads it while tokens still arrive.
  std::vector<std::string> words;
  std::atomic<size_t> heard{0};
  std::thread reader([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    while (auto t = (*s)->Tokens().Receive(ctx)) {
      words.push_back(t->Content);
      ++heard;
    }
    cancel();
  });
  // Real-time pace: one 2,048-byte chunk every 32 ms.
  auto next = std::chrono::steady_clock::now();
  // Sleeping until a fixed point in time keeps the pace even, as the time spent in SendAudio does
  // not add up. next carries over between the two calls, so the second sentence follows the first
  // without a break. The last chunk may be shorter, since substr stops at the end of the audio.
  auto stream = [&](const std::string& audio) {
    for (size_t at = 0; at < audio.size(); at += 2048) {
      std::this_thread::sleep_until(next);
      next += 32ms;
      ASSERT_TRUE((*s)->SendAudio(std::string_view(audio).substr(at, 2048)));
    }
  };
  stream(first);
  stream(second);
  // Taken before Finish, so it counts only words that were recognised while the stream was still
  // open.
  size_t beforeFinish = heard.load();
  ASSERT_TRUE((*s)->Finish());
  reader.join();
  EXPECT_TRUE((*s)->Tokens().Closed());
  (*s)->Close();

  // The first sentence ended in a pause long before the end of the stream.
  EXPECT_GT(beforeFinish, 0u);
  // Counts the spoken words that turn up anywhere in the result, whatever their order, since
  // recognition need not be perfect.
  size_t expected = 0, found = 0;
  for (const auto& sentence : sentences) {
    std::istringstream in(sentence);
    std::string w;
    while (in >> w) {
      ++expected;
      if (std::find(words.begin(), words.end(), w) != words.end()) ++found;
    }
  }
  std::string got;
  for (const auto& w : words) got += w + " ";
  // Whole-number form of "at least 70 percent". The sentences have 8 and 6 words, so 14 are
  // expected and 10 must be found: 100 >= 98, while 9 would give 90.
  EXPECT_GE(found * 10, expected * 7) << "recognised: " << got;
}

// The variable is cleared first, so a value set in the developer's shell cannot change the default
// under test.
TEST(DefaultURL, PrefersTheEnvironment) {
  ::unsetenv("KELO_RT_URL");
  EXPECT_EQ(DefaultURL(), "ws://127.0.0.1:8765/v2");
  ::setenv("KELO_RT_URL", "wss://rt.example/v2", 1);
  // The second call must see the new value, so DefaultURL may not keep the result of the first
  // one.
  EXPECT_EQ(DefaultURL(), "wss://rt.example/v2");
  ::unsetenv("KELO_RT_URL");
}

}  // namespace
}  // namespace rt
