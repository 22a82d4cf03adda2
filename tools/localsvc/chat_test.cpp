// The chat endpoint's own parts: the rewrite, the request checks, and a
// running service that stays up through hostile requests.
#include "localsvc/chat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "http/client.h"
#include "support/localsvc_child.h"

namespace localsvc {
namespace {

using nlohmann::json;

// Every input goes through Rewrite twice, once on its own and once cut up by StreamPieces and
// joined again, so a streamed reply must add up to exactly the bytes of a whole one.
TEST(ChatRewrite, FixesTheListedHomophonesAndSentenceCase) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Sentence case needs a space after the mark: the dot in "3.5" ends nothing, and "yes" in
  // "much?yes" stays lower case. The \xC3\xA9 bytes are a UTF-8 é, which must come back untouched
  // even at the start of the text.
  const Case cases[] = {
      {"their is a cat. i think so", "There is a cat. I think so"},
      {"  your welcome!  to much?yes", "  You're welcome!  Too much?yes"},
      {"Their are three. theirs is 3.5 times", "There are three. Theirs is 3.5 times"},
      {"toto much, their island", "Toto much, their island"},  // whole words only
      {"\xC3\xA9t\xC3\xA9 here. ok", "\xC3\xA9t\xC3\xA9 here. Ok"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rewrite(c.in), c.want) << c.in;
    std::string joined;
    for (const auto& p : StreamPieces(Rewrite(c.in))) joined += p;
    EXPECT_EQ(joined, c.want);
  }
  // Whitespace travels with the word before it, while leading space joins the first piece, so no
  // piece is blank on its own.
  EXPECT_EQ(StreamPieces(" a  b\n"), (std::vector<std::string>{" a  ", "b\n"}));
  // Just the first "---" line separates the instruction from the dictated text; a later one
  // belongs to the body.
  EXPECT_EQ(DictatedText("Instruction: x\n\n---\n\nbody\n\n---\n\nmore"), "body\n\n---\n\nmore");
  EXPECT_EQ(DictatedText("no shape"), "no shape");
}

TEST(ChatRequest, RefusesWhatItCannotServe) {
  struct Case {
    std::string body;
    std::string want;  // empty: accepted
  };
  // Reasons are compared word for word. The last row is an array, yet it must be refused for its
  // 40 levels and not for its type, so the depth check has to come first.
  const Case cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})", ""},
      {"not json", "request body is not a JSON object"},
      {"[1]", "request body is not a JSON object"},
      {R"({"messages":[{"role":"user","content":"hi"}]})", "\"model\" must be a non-empty string"},
      {R"({"model":"m","messages":[]})", "\"messages\" must be a non-empty array"},
      {R"({"model":"m","messages":[{"role":"user","content":[1]}]})",
       "each message needs a string \"content\""},
      {R"({"model":"m","messages":[{"role":"system","content":"s"}]})", "no user message"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":"yes"})",
       "\"stream\" must be a boolean"},
      {std::string(40, '[') + std::string(40, ']'), "request nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    auto r = ParseChatRequest(c.body);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.body;
  }
  // Each of the 65 messages has the shape the first row accepts, so the refusal can come only from
  // their number.
  json many = {{"model", "m"}, {"messages", json::array()}};
  for (int i = 0; i < 65; ++i) many["messages"].push_back({{"role", "user"}, {"content", "x"}});
  EXPECT_FALSE(ParseChatRequest(many.dump()));
}

TEST(ChatService, AnswersHostileRequestsAndStaysUp) {
  auto svc = Child::Start(KELO_LOCALSVC, {"--port", "0", "--chat-key", "k", "--model", "/none"});
  ASSERT_TRUE(svc) << svc.error().message();
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*svc)->Port()) + "/v1/chat/completions";
  const std::string good = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    std::string method, body, key;
    int want;
  };
  // All rows hit the same process, and the good request comes last to show that the ones before it
  // did no harm.
  const Case cases[] = {
      {"GET", "", "k", 405},
      {"POST", good, "", 401},
      {"POST", good, "kk", 401},
      {"POST", "{\"model\":", "k", 400},
      {"POST", std::string(100000, '['), "k", 400},
      {"POST", std::string(2 << 20, ' '), "k", 413},
      {"POST", good, "k", 200},
  };
  for (const auto& c : cases) {
    http::Request req{.method = c.method, .url = url, .body = c.body};
    // An empty key sends no header at all, which is a different case from the wrong key "kk".
    if (!c.key.empty()) req.headers.emplace_back("authorization", "Bearer " + c.key);
    auto r = http::Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.want) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(r->contentType, "application/json");
    // With exceptions off, a reply that is not JSON becomes a discarded value that contains
    // neither key, so the row fails instead of throwing.
    auto j = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(c.want == 200 ? j.contains("choices") : j.contains("error")) << r->body;
  }
  EXPECT_EQ((*svc)->Stop(), 0) << (*svc)->UnreadLog();
}

}  // namespace
}  // namespace localsvc
