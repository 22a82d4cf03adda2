/*
 * Answers chat completion requests with a rewrite of the user's last message or with the next
 * scripted reply, whole or as a stream of events. ChatHandler puts the options in one shared
 * state, and serve takes each request through method, key, record, parse and reply in that order.
 * A request refused for its method or key is therefore not recorded, and one with a bad body is
 * recorded but uses up no scripted reply. The state's mutex guards the script position and writes
 * to the record file. A streamed answer is written by a callback that keeps the state alive.
 */
#include "localsvc/chat.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "localsvc/control.h"
#include "localsvc/json_body.h"
#include "localsvc/rt_service.h"

namespace localsvc {

using nlohmann::json;

namespace {

// Checked at word boundaries, ignoring case; the first letter keeps its case.
constexpr std::pair<std::string_view, std::string_view> kHomophones[] = {
    {"their is", "there is"},
    {"their are", "there are"},
    {"your welcome", "you're welcome"},
    {"to much", "too much"},
};

// Bytes from 0x80 up count as word characters, so UTF-8 letters do not look like word ends. The
// casts matter: the ctype functions are undefined for a negative char.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '\'' ||
         (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The size check comes first because the loop indexes b by a's length.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Scans left to right and at each word start tries the phrases in table order. "Their is to much."
// becomes "There is too much.", while "to muchness" stays, as the match does not end at a word
// boundary.
std::string fixHomophones(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Looks back in the input, not in out, so an earlier replacement cannot change where a word
    // starts.
    bool atStart = i == 0 || !isWordChar(text[i - 1]);
    bool replaced = false;
    if (atStart) {
      for (const auto& [from, to] : kHomophones) {
        // Goes on to the next phrase, not out of the loop: a shorter one may still fit in what is
        // left.
        if (i + from.size() > text.size()) continue;
        if (!equalFoldASCII(text.substr(i, from.size()), from)) continue;
        if (i + from.size() < text.size() && isWordChar(text[i + from.size()])) continue;
        std::string repl(to);
        if (std::isupper(static_cast<unsigned char>(text[i])) != 0) repl[0] = upper(repl[0]);
        out += repl;
        // Skips the whole matched phrase, so its replacement is not scanned again.
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string sentenceCase(std::string text) {
  bool capNext = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (capNext && std::isalpha(static_cast<unsigned char>(c)) != 0) {
      text[i] = upper(c);
      capNext = false;
    } else if (capNext && isWordChar(c)) {
      capNext = false;  // a digit or a non-ASCII letter starts the sentence as it is
    } else if (c == '.' || c == '!' || c == '?') {
      // Only a mark followed by white space ends a sentence ("3.5", "e.g.x").
      capNext = i + 1 < text.size() && std::isspace(static_cast<unsigned char>(text[i + 1])) != 0;
    }
    // The word "i" on its own.
    if (c == 'i' && (i == 0 || !isWordChar(text[i - 1])) &&
        (i + 1 == text.size() || !isWordChar(text[i + 1]))) {
      // An apostrophe is a word character here, so the i of "i'm" is not on its own and is raised
      // only when it opens a sentence.
      text[i] = 'I';
    }
  }
  return text;
}

// The param field is null, and so is code when empty, so clients find both keys present either
// way.
std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  json e = {{"message", message}, {"type", type}, {"param", nullptr}};
  e["code"] = code.empty() ? json(nullptr) : json(code);
  // The replace handler swaps invalid UTF-8 for the replacement character. With the default
  // handler dump would throw on such a message.
  return json{{"error", e}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Response errorResponse(int status, std::string_view message, std::string_view type,
                       std::string_view code = "") {
  return Response{status, "application/json", errorBody(message, type, code), {}};
}

// Used when a scripted error has no message of its own, and for the refused key.
std::string defaultMessage(int status) {
  switch (status) {
    case 401:
      return "Incorrect API key provided";
    case 429:
      return "Rate limit reached for requests";
    case 500:
      return "The server had an error while processing your request";
    case 503:
      return "The engine is currently overloaded";
    default:
      return "error";
  }
}

// Pass null as finish while the stream goes on and "stop" at its end. The blank line after the
// data ends a server-sent event. The id and time are constants, so equal input gives equal bytes.
std::string chunkEvent(const std::string& model, const json& delta, const json& finish) {
  json chunk = {
      {"id", "chatcmpl-local"},
      {"object", "chat.completion.chunk"},
      {"created", 0},
      {"model", model},
      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + chunk.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

// Held by shared_ptr from the handler and from streams still being written. opts is set before the
// handler exists and read without the lock; next and the record file are used under it.
struct ChatState {
  ChatOptions opts;
  std::mutex mu;
  size_t next = 0;  // guarded by mu: the next scripted reply

  // Returns a copy, so the lock is free again before the caller waits out a delay. A default
  // reply, with no status, body or content, is what makes serve fall back to the rewrite.
  ChatReply take() {
    std::lock_guard<std::mutex> l(mu);
    if (!opts.script || next >= opts.script->replies.size()) return ChatReply{};
    return opts.script->replies[next++];
  }

  // The body is stored as a JSON string, which escapes its line breaks and keeps one request on
  // one line.
  void record(const Request& r) {
    if (!opts.script || opts.script->record.empty()) return;
    json line = {{"method", r.method}, {"path", r.path}, {"body", r.body}};
    std::lock_guard<std::mutex> l(mu);
    // Declared after the lock, so the file is flushed and closed before the lock is released, and
    // lines from parallel requests do not mix.
    std::ofstream f(opts.script->record, std::ios::app);
    f << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  // With an empty key a request passes even without the header. Otherwise a header that lacks the
  // exact prefix "Bearer " leaves presented empty, which cannot equal the non-empty key.
  bool authorized(const Request& r) const {
    if (opts.key.empty()) return true;
    std::string auth = r.Header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    std::string_view presented;
    if (auth.starts_with(kBearer)) presented = std::string_view(auth).substr(kBearer.size());
    return secretEqual(presented, opts.key);
  }
};

Response serve(const std::shared_ptr<ChatState>& st, const Request& r) {
  if (r.method != "POST") {
    return errorResponse(405, "only POST is allowed here", "invalid_request_error");
  }
  if (!st->authorized(r)) {
    base::Logf("chat {}: refused: bad or missing bearer key", r.peer);
    Response res =
        errorResponse(401, defaultMessage(401), "invalid_request_error", "invalid_api_key");
    // HTTP requires a 401 to name the scheme the client should use.
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    return res;
  }
  st->record(r);
  auto parsed = ParseChatRequest(r.body);
  if (!parsed) return errorResponse(400, parsed.error().message(), "invalid_request_error");
  const ChatRequest& req = *parsed;

  // Taken after the body has parsed, so a script's replies line up with the valid requests.
  ChatReply reply = st->take();
  if (reply.delayMs > 0 && st->opts.stop.WaitFor(std::chrono::milliseconds(reply.delayMs))) {
    return errorResponse(503, "the service is stopping", "server_error");
  }
  // An error status wins over a scripted body, content or pieces.
  if (reply.status != 0) {
    return errorResponse(reply.status,
                         reply.message.empty() ? defaultMessage(reply.status) : reply.message,
                         reply.status >= 500 ? "server_error" : "invalid_request_error");
  }
  // Comes before the look at req.stream, so a scripted body is sent whole even to a client that
  // asked for a stream.
  if (reply.body) return Response{200, "application/json", *reply.body, {}};

  std::string answer = reply.content ? *reply.content : Rewrite(DictatedText(req.user));
  if (!req.stream) {
    json out = {
        {"id", "chatcmpl-local"},
        {"object", "chat.completion"},
        {"created", 0},
        {"model", req.model},
        {"choices", json::array({{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", answer}}},
                                  {"finish_reason", "stop"}}})},
    };
    return Response{200,
                    "application/json",
                    out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    {}};
  }

  // Scripted pieces replace the cut-up answer, and they count for streams alone: the whole answer
  // above ignores them.
  std::vector<std::string> pieces = reply.pieces ? *reply.pieces : StreamPieces(answer);
  Response res{200, "text/event-stream", "", {{"Cache-Control", "no-cache"}}};
  // Runs after serve has returned, so model, pieces and reply are held by value and st keeps the
  // state alive. It returns false when a write fails, the service stops or the script wants a cut.
  res.stream = [st, model = req.model, pieces = std::move(pieces), reply](BodyWriter& w) {
    if (!w.Write(chunkEvent(model, {{"role", "assistant"}, {"content", ""}}, nullptr))) {
      return false;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Checked before piece i is written: 0 cuts right after the role chunk, and 2 lets pieces 0
      // and 1 through.
      if (reply.breakAfter >= 0 && i == static_cast<size_t>(reply.breakAfter)) return false;
      if (i > 0 && reply.pieceDelayMs > 0 &&
          st->opts.stop.WaitFor(std::chrono::milliseconds(reply.pieceDelayMs))) {
        return false;
      }
      // Comes after the cut and the delay, so both still apply to a stream without content.
      if (reply.noContent) continue;
      if (!w.Write(chunkEvent(model, {{"content", pieces[i]}}, nullptr))) return false;
    }
    // The loop cannot reach a cut at or past the last piece. With 3 pieces and a break after 3,
    // all are sent and the stream ends here, without the finish chunk.
    if (reply.breakAfter >= 0 && static_cast<size_t>(reply.breakAfter) >= pieces.size()) {
      return false;
    }
    return w.Write(chunkEvent(model, json::object(), "stop")) && w.Write("data: [DONE]\n\n");
  };
  return res;
}

}  // namespace

// Checks each field's type before reading it, since the JSON library throws on a mismatch. Keys it
// does not use are ignored.
base::Result<ChatRequest> ParseChatRequest(std::string_view body, const ChatLimits& limits) {
  auto parsed = ParseJSON(body, limits.maxDepth);
  // Tested ahead of the general failure, so that too much nesting gets its own message.
  if (!parsed && base::Is(parsed.error(), ErrTooDeep)) {
    return base::Fail(base::Errorf("request nested deeper than {} levels", limits.maxDepth));
  }
  if (!parsed || !parsed->is_object()) return base::Fail("request body is not a JSON object");
  const json& j = *parsed;
  ChatRequest out;
  auto model = j.find("model");
  if (model == j.end() || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return base::Fail("\"model\" must be a non-empty string");
  }
  out.model = model->get<std::string>();
  // A null stream counts as absent and leaves the default, false.
  if (auto s = j.find("stream"); s != j.end() && !s->is_null()) {
    if (!s->is_boolean()) return base::Fail("\"stream\" must be a boolean");
    out.stream = s->get<bool>();
  }
  auto messages = j.find("messages");
  if (messages == j.end() || !messages->is_array() || messages->empty()) {
    return base::Fail("\"messages\" must be a non-empty array");
  }
  if (messages->size() > limits.maxMessages) {
    return base::Fail(base::Errorf("more than {} messages", limits.maxMessages));
  }
  // Kept apart from out.user because an empty user message is valid and must not count as a
  // missing one.
  bool haveUser = false;
  for (const auto& m : *messages) {
    if (!m.is_object()) return base::Fail("each message must be an object");
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || !role->is_string()) return base::Fail("each message needs a \"role\"");
    if (content == m.end() || !content->is_string()) {
      return base::Fail("each message needs a string \"content\"");
    }
    if (role->get_ref<const std::string&>() == "user") {
      // Each user message overwrites the one before, so the last wins. Messages with other roles
      // are checked but not kept.
      out.user = content->get<std::string>();
      haveUser = true;
    }
  }
  if (!haveUser) return base::Fail("no user message");
  return out;
}

// The result is a view into the argument and must not outlive it. The cut is at the first rule, so
// a later "---" in the dictated text stays in it.
std::string_view DictatedText(std::string_view userMessage) {
  constexpr std::string_view kRule = "\n\n---\n\n";
  if (!userMessage.starts_with("Instruction: ")) return userMessage;
  size_t at = userMessage.find(kRule);
  if (at == std::string_view::npos) return userMessage;
  return userMessage.substr(at + kRule.size());
}

// "their is one. to much" first becomes "there is one. too much" and then "There is one. Too
// much".
std::string Rewrite(std::string_view text) { return sentenceCase(fixHomophones(text)); }

// The pieces joined give the answer back byte for byte, which the fuzz target checks. " a b  c"
// becomes " a ", "b  " and "c". Each round takes at least one byte, so the loop ends; an empty
// answer gives no pieces.
std::vector<std::string> StreamPieces(std::string_view answer) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < answer.size()) {
    size_t start = i;
    // Leading white space goes with the first word.
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])) != 0) ++i;
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])) == 0) ++i;
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])) != 0) ++i;
    out.emplace_back(answer.substr(start, i - start));
  }
  return out;
}

// Missing fields take their defaults, while a field of the wrong type makes the library throw, and
// the catch below turns that into an error.
base::Result<ChatScript> ParseChatScript(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return base::Fail("chat script: not a JSON object");
  const json& j = *parsed;
  ChatScript s;
  try {
    s.record = j.value("record", "");
    for (const auto& r : j.value("replies", json::array())) {
      ChatReply reply;
      reply.delayMs = r.value("delay_ms", 0);
      reply.status = r.value("status", 0);
      reply.message = r.value("message", "");
      // Looked up with find, not value, so that an empty string in the script stays distinct from
      // an absent field.
      if (auto it = r.find("body"); it != r.end()) reply.body = it->get<std::string>();
      if (auto it = r.find("content"); it != r.end()) reply.content = it->get<std::string>();
      if (auto it = r.find("pieces"); it != r.end()) {
        reply.pieces = it->get<std::vector<std::string>>();
      }
      reply.pieceDelayMs = r.value("piece_delay_ms", 0);
      reply.breakAfter = r.value("break_after", -1);
      reply.noContent = r.value("no_content", false);
      if (reply.delayMs < 0 || reply.delayMs > 600000 || reply.pieceDelayMs < 0 ||
          reply.pieceDelayMs > 600000) {
        return base::Fail("chat script: delays must be between 0 and 600000 ms");
      }
      // Zero means no error is scripted. A success status is refused, since serve answers any
      // non-zero status with an error body.
      if (reply.status != 0 && (reply.status < 400 || reply.status > 599)) {
        return base::Fail("chat script: status must be an error status (400 to 599)");
      }
      s.replies.push_back(std::move(reply));
    }
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("chat script: {}", e.what()));
  }
  return s;
}

base::Result<ChatScript> LoadChatScript(const std::string& path) {
  std::ifstream f(path);
  if (!f) return base::Fail(base::Errorf("chat script: cannot read {}", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseChatScript(ss.str());
}

// The type is the same whatever the status, and code is null.
Response ChatError(int status, std::string_view message) {
  return errorResponse(status, message, "invalid_request_error");
}

// Copies of the returned handler share one state, and with it one position in the script.
HttpHandler ChatHandler(ChatOptions opts) {
  auto st = std::make_shared<ChatState>();
  st->opts = std::move(opts);
  return [st](const Request& r) { return serve(st, r); };
}

}  // namespace localsvc
