// Refine and RefineStream against the local service on 127.0.0.1: what it
// received, byte for byte, and every way an answer can fail.
#include "polish/polish.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "polish/prompt.h"
#include "support/localsvc_child.h"

namespace polish {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "sk-test-1";

// The local service with scripted chat replies (as JSON) and a record of
// every request it receives.
class Service {
 public:
  // Both scripts are written before the child starts, as it gets their paths on its command line.
  // Port 0 lets the system pick a free port, which BaseURL later asks of the child.
  explicit Service(const json& replies) {
    char tmpl[] = "/tmp/kelo-polish-XXXXXX";
    dir_ = mkdtemp(tmpl);
    record_ = dir_ / "record.jsonl";
    write(dir_ / "chat.json", json{{"record", record_.string()}, {"replies", replies}}.dump());
    write(dir_ / "rt.json", R"({"steps":[]})");
    auto c = localsvc::Child::Start(
        KELO_LOCALSVC, {"--port", "0", "--chat-key", kKey, "--script", (dir_ / "rt.json").string(),
                        "--chat-script", (dir_ / "chat.json").string()});
    // EXPECT does not leave the constructor: after a failed start child_ stays null and BaseURL
    // falls back to port 1.
    EXPECT_TRUE(c) << c.error().message();
    if (c) child_ = std::move(*c);
  }
  ~Service() {
    child_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string BaseURL() const {
    return "http://127.0.0.1:" + std::to_string(child_ ? child_->Port() : 1) + "/v1";
  }
  Options Opts(std::string key = kKey) const {
    return {.APIKey = std::move(key), .Model = "", .LegalMode = false, .BaseURL = BaseURL()};
  }

  // The bodies of the requests received so far.
  std::vector<std::string> Bodies() const {
    // Reads the whole record anew at each call, one JSON object per line. A record not yet created
    // gives an empty list, so this also serves to show that nothing was sent.
    std::vector<std::string> out;
    std::ifstream f(record_);
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line)["body"]);
    return out;
  }
  // Waits (bounded) until n requests have arrived.
  bool WaitForRequests(size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (Bodies().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }
  std::filesystem::path dir_, record_;
  std::unique_ptr<localsvc::Child> child_;
};

// JSON string escaping for the texts used here, written out independently of
// the JSON library the client uses.
std::string jsonQuoted(std::string_view s) {
  // Handles only quotes, backslashes and line feeds; other control characters would come out raw,
  // so texts passed here must not hold them. Characters beyond ASCII, such as the dash in the
  // prompt, pass through as UTF-8.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Drained {
  std::vector<std::string> pieces;
  std::optional<base::Error> err;
  // False if drain gave up at its deadline before the producer closed the queue.
  bool closed = false;
};

// Reads a stream to its end as the replacement does: pieces until the text
// queue closes, then at most one error, at once.
Drained drain(Stream& s) {
  Drained d;
  // The deadline turns a stream that never closes into a failed check instead of a hanging test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  while (auto piece = s.Text().Receive(ctx)) d.pieces.push_back(*piece);
  d.closed = s.Text().Closed();
  // TryReceive does not wait; it is enough because the producer places its error before it closes
  // the text queue.
  if (auto r = s.Errors().TryReceive(); r.value) d.err = r.value;
  cancel();
  return d;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& p : v) out += p;
  return out;
}

TEST(Refine, SendsTheSpecifiedRequestAndReturnsTheAnswerAsItIs) {
  // Replies are used in order, one per request: the two empty ones leave the answer to the
  // service, which corrects the text itself, and the third serves the last call below.
  Service svc(json::array({json::object(), json::object(), {{"content", "  spaced\nanswer \n"}}}));
  struct Case {
    std::string model, instruction;
    bool legal;
    std::string wantModel, wantInstruction;
  };
  const Case cases[] = {
      {"", "", false, "gpt-4o", std::string(kDefaultInstruction)},
      {"gpt-4o-mini", "make it formal", true, "gpt-4o-mini", "make it formal"},
  };
  const std::string text = "their is a \"cat\". i think so";
  for (const auto& c : cases) {
    Options o = svc.Opts();
    o.Model = c.model;
    o.LegalMode = c.legal;
    auto r = Refine(base::Context::Background(), text, c.instruction, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "There is a \"cat\". I think so");
    // Spelled out instead of taken from SystemPrompt, so that a change to the prompt fails here.
    std::string system =
        "You are editing text produced by speech-to-text dictation software.\n\nReturn only the "
        "corrected text \u2014 no preamble, explanation, or commentary. No markdown unless the "
        "instruction asks for it.\n\nMinimal intervention: make only the changes the instruction "
        "asks for. If a word or phrase could be intentional, leave it. Do not rephrase or "
        "restructure sentences. The author's voice matters.";
    if (!c.legal) {
      system +=
          "\n\nFix punctuation throughout: add or correct commas, full stops, and sentence "
          "boundaries where the spoken rhythm has produced incorrect or missing punctuation. "
          "Where the text would benefit from paragraph breaks \u2014 for instance at a clear "
          "topic shift or after a long run of sentences \u2014 add them.";
    }
    ASSERT_TRUE(svc.WaitForRequests(1));
    // Compares the raw bytes, so key order counts too, and a one-shot request must not carry a
    // "stream" key.
    EXPECT_EQ(svc.Bodies().back(),
              R"({"model":")" + c.wantModel + R"(","messages":[{"role":"system","content":)" +
                  jsonQuoted(system) + R"(},{"role":"user","content":)" +
                  jsonQuoted("Instruction: " + c.wantInstruction + "\n\n---\n\n" + text) + "}]}");
  }
  // Leading and trailing white space and line feeds stay.
  auto r = Refine(base::Context::Background(), "x", "", svc.Opts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "  spaced\nanswer \n");
}

TEST(RefineStream, PiecesJoinToTheOneShotAnswer) {
  Service svc(json::array());
  const std::string text = "your welcome. to much rain, i said";
  auto whole = Refine(base::Context::Background(), text, "", svc.Opts());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, "You're welcome. Too much rain, I said");

  Stream s = RefineStream(base::Context::Background(), text, "", svc.Opts());
  Drained d = drain(s);
  EXPECT_TRUE(d.closed);
  EXPECT_FALSE(d.err) << d.err->message();
  // A single piece would also join to the whole answer, so this shows that the text really came in
  // parts.
  EXPECT_GT(d.pieces.size(), 1u);
  EXPECT_EQ(joined(d.pieces), *whole);
  ASSERT_TRUE(svc.WaitForRequests(2));
  auto bodies = svc.Bodies();
  // Cuts the closing brace from the one-shot body and adds the stream field: beyond that the two
  // requests must be the same byte for byte.
  EXPECT_EQ(bodies[1], bodies[0].substr(0, bodies[0].size() - 1) + R"(,"stream":true})");
}

TEST(Refine, FailuresGiveTheirTexts) {
  const std::string url = "/v1/chat/completions";
  struct Case {
    const char* name;
    json reply;
    std::string key;
    std::string want;
  };
  // The 500 case puts a line feed and an escape byte into the service's message: both are
  // stripped, while the printable "[31m" after the escape stays.
  const Case cases[] = {
      {"no key", json::object(), "", "polish: no LLM API key configured"},
      {"wrong key", json::object(), "sk-wrong", "polish: status 401: Incorrect API key provided"},
      {"429", {{"status", 429}}, kKey, "polish: status 429: Rate limit reached for requests"},
      {"500",
       {{"status", 500}, {"message", "bad\nday\x1b[31m"}},
       kKey,
       "polish: status 500: badday[31m"},
      {"not JSON", {{"body", "<html>oops</html>"}}, kKey, "polish: response is not JSON"},
      {"no choices", {{"body", R"({"choices":[]})"}}, kKey, "polish: empty response from LLM"},
      {"no choices field", {{"body", R"({"id":"x"})"}}, kKey, "polish: empty response from LLM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(json::array({c.reply}));
    auto r = Refine(base::Context::Background(), "text", "", svc.Opts(c.key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.key.empty()) {
      EXPECT_TRUE(svc.Bodies().empty());  // nothing was sent
    }
  }
}

TEST(RefineStream, FailuresComeAfterThePiecesAndBeforeTheClose) {
  struct Case {
    const char* name;
    json reply;
    std::string key;
    std::vector<std::string> wantPieces;
    std::string wantErr;  // empty: none; ends with "...": a prefix
  };
  // The case that breaks off after the last piece has its full text but no [DONE], and must still
  // fail. With only role and finish chunks the stream ends well with no pieces. The plain JSON
  // body holds no event, so the end marker is never seen.
  const Case cases[] = {
      {"no key", json::object(), "", {}, "polish: no LLM API key configured"},
      {"wrong key",
       json::object(),
       "sk-wrong",
       {},
       "polish: status 401: Incorrect API key provided"},
      {"500",
       {{"status", 500}},
       kKey,
       {},
       "polish: status 500: The server had an error while processing your request"},
      {"breaks off",
       {{"pieces", {"a ", "b ", "c"}}, {"break_after", 2}},
       kKey,
       {"a ", "b "},
       "polish: POST http://127.0.0.1:..."},
      {"breaks off after the last piece",
       {{"pieces", {"a ", "b"}}, {"break_after", 2}},
       kKey,
       {"a ", "b"},
       "polish: POST http://127.0.0.1:..."},
      {"only role and finish", {{"pieces", {"a ", "b"}}, {"no_content", true}}, kKey, {}, ""},
      {"not a stream",
       {{"body", R"({"choices":[]})"}},
       kKey,
       {},
       "polish: stream ended before [DONE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(json::array({c.reply}));
    Stream s = RefineStream(base::Context::Background(), "text", "", svc.Opts(c.key));
    Drained d = drain(s);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.pieces, c.wantPieces);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(d.err) << d.err->message();
    } else if (c.wantErr.ends_with("...")) {
      ASSERT_TRUE(d.err);
      // The transport's message goes on with a port that changes from run to run, so only the part
      // before the dots is compared.
      EXPECT_TRUE(d.err->message().starts_with(c.wantErr.substr(0, c.wantErr.size() - 3)))
          << d.err->message();
    } else {
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err->message(), c.wantErr);
    }
    if (c.key.empty()) {
      EXPECT_TRUE(svc.Bodies().empty());
    }
  }
}

// A hostile model: an answer past the limit is refused whole (one-shot), or
// ends the stream with nothing past the limit delivered. One exactly at the
// limit passes, even when JSON writes each of its bytes as six.
TEST(Answer, LongerThanTheLimitFails) {
  EXPECT_EQ(AnswerLimit(""), 1024u);
  EXPECT_EQ(AnswerLimit("Their is a cat."), 4 * 15 + 1024u);
  EXPECT_EQ(AnswerLimit(std::string(20000, 'a')), 64u << 10);
  const std::string text = "text";
  // 4 * 4 + 1024 = 1040, the number in wantErr.
  const size_t limit = AnswerLimit(text);
  const std::string wantErr = "polish: answer too long (more than 1040 bytes)";

  // These take different ways through Refine. 1 MiB exceeds the body bound of 22624 bytes, so
  // http::Do fails; 1041 letters fit the body and fail the content check; 1040 escape bytes take
  // 6240 bytes as JSON and pass both.
  struct OneShot {
    const char* name;
    std::string content;
    bool ok;
  } oneShots[] = {
      {"1 MiB", std::string(1 << 20, 'a'), false},
      {"one byte over", std::string(limit + 1, 'a'), false},
      {"at the limit, escaped", std::string(limit, '\x1b'), true},
  };
  for (const auto& c : oneShots) {
    SCOPED_TRACE(c.name);
    Service svc(json::array({{{"content", c.content}}}));
    auto r = Refine(base::Context::Background(), text, "", svc.Opts());
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), wantErr);
      EXPECT_TRUE(base::Is(r.error(), ErrTooLong));
    }
  }

  // Of 5000 pieces of five bytes, 208 make exactly 1040 and the next is refused. The huge piece is
  // an event past the parser's own bound, which gives the same error. In the last case 1039 bytes
  // leave room for one, so "bb" is dropped whole.
  struct Streamed {
    const char* name;
    std::vector<std::string> pieces;
  } streams[] = {
      {"many pieces", std::vector<std::string>(5000, "word ")},
      {"one huge piece", {"start ", std::string(921600, 'x')}},
      {"a piece past the rest", {std::string(limit - 1, 'a'), "bb"}},
  };
  for (const auto& c : streams) {
    SCOPED_TRACE(c.name);
    Service svc(json::array({{{"pieces", c.pieces}}}));
    Stream s = RefineStream(base::Context::Background(), text, "", svc.Opts());
    Drained d = drain(s);
    EXPECT_TRUE(d.closed);
    // A bound and not an equality, since delivery ends at the last whole piece that fits; the last
    // case stops at 1039 bytes.
    EXPECT_LE(joined(d.pieces).size(), limit);
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err->message(), wantErr);
  }
}

TEST(Refine, ContextEndsASlowRequest) {
  // Both replies come after eight seconds, far later than the 300 ms deadline or the cancel, so
  // neither call should end by an answer.
  Service svc(json::array({{{"delay_ms", 8000}}, {{"delay_ms", 8000}}}));
  auto [slow, stopSlow] = base::WithTimeout(base::Context::Background(), 300ms);
  auto r = Refine(slow, "text", "", svc.Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "polish: POST " + svc.BaseURL() + "/chat/completions: context deadline exceeded");
  stopSlow();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread user([&, cancel = cancel] {
    // The first request is in the record too, so a count of two means the second has reached the
    // service when the cancel comes.
    svc.WaitForRequests(2);
    cancel();
  });
  r = Refine(ctx, "text", "", svc.Opts());
  // Joined before the assertions: ASSERT returns from the test at once on failure, and destroying
  // a joinable thread ends the program.
  user.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "polish: POST " + svc.BaseURL() + "/chat/completions: context canceled");
}

TEST(RefineStream, ContextEndsTheProducerWhereverItWaits) {
  // Waiting for the service: the stream's own error, wrapped.
  {
    Service svc(json::array({{{"delay_ms", 8000}}}));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Stream s = RefineStream(ctx, "text", "", svc.Opts());
    // Cancels only once the service has the request, so that the producer is waiting for the reply
    // and not still connecting.
    ASSERT_TRUE(svc.WaitForRequests(1));
    cancel();
    Drained d = drain(s);
    EXPECT_TRUE(d.closed);
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err->message(),
              "polish: POST " + svc.BaseURL() + "/chat/completions: context canceled");
  }
  // Waiting for room in a full text queue: the context's error as it is.
  {
    // Eight pieces more than the queue holds, so with nobody reading the producer stops at the
    // 17th of 24.
    std::vector<std::string> many(Stream::kTextCapacity + 8, "w ");
    Service svc(json::array({{{"pieces", many}}}));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Stream s = RefineStream(ctx, "text", "", svc.Opts());
    for (int i = 0; i < 1000 && s.Text().Size() < Stream::kTextCapacity; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(s.Text().Size(), Stream::kTextCapacity);
    cancel();
    // Nobody reads until the producer has given up, so no room opens for it.
    for (int i = 0; i < 1000 && !s.Text().Closed(); ++i) std::this_thread::sleep_for(10ms);
    Drained d = drain(s);
    EXPECT_TRUE(d.closed);
    // The pieces queued before the cancel can still be read after the close.
    EXPECT_EQ(d.pieces.size(), Stream::kTextCapacity);
    ASSERT_TRUE(d.err);
    // No "polish:" in front, unlike above: produce passes the context's error on as it is when a
    // piece could not be handed over.
    EXPECT_EQ(d.err->message(), "context canceled");
  }
}

TEST(Endpoint, ServiceDefaultUnlessConfigured) {
  unsetenv("OPENAI_BASE_URL");
  EXPECT_EQ(Endpoint({}), "https://api.openai.com/v1/chat/completions");
  setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/", 1);
  EXPECT_EQ(Endpoint({}), "http://127.0.0.1:9/v1/chat/completions");
  // The variable is still set here, so this shows that BaseURL wins over it.
  EXPECT_EQ(Endpoint({.BaseURL = "http://h/x"}), "http://h/x/chat/completions");
  // The variable belongs to the whole process and would reach later tests.
  unsetenv("OPENAI_BASE_URL");
}

}  // namespace
}  // namespace polish
