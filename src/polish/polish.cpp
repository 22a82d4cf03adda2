/*
 * Sends dictated text and an instruction to a chat-completions service and brings back the
 * rewritten text. Refine and RefineStream build their requests the same way and hold the answer to
 * the same AnswerLimit. Refine reads one JSON body in the caller's thread. RefineStream starts a
 * thread that runs produce, which feeds the response bytes to an SSE parser and puts the pieces on
 * the text queue, then at most one error on the error queue, before the text queue closes.
 */
#include "polish/polish.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/text.h"
#include "http/client.h"
#include "http/sse.h"
#include "polish/prompt.h"

namespace polish {

namespace {

using nlohmann::json;

// The most of a response body read for an answer of `limit` bytes: JSON
// writes a byte as up to six (\u001b), around it the rest of the record.
size_t bodyLimit(size_t limit) { return 6 * limit + (16 << 10); }

base::Error tooLong(size_t limit) {
  // The tag lets base::Is tell this error from others; produce relies on it to pass the error on
  // without a second "polish" in front.
  return base::Error::Tagged(fmt::format("polish: answer too long (more than {} bytes)", limit),
                             ErrTooLong);
}
// The most of a service's own error message repeated in ours.
constexpr size_t kMaxServiceMessage = 200;

base::Error noKey() { return base::Error("polish: no LLM API key configured"); }

http::Request makeRequest(std::string_view text, std::string_view instruction, const Options& opts,
                          bool stream) {
  // For the four-byte text "text" the answer limit is 1040 bytes, so maxBody is 6 * 1040 + 16384 =
  // 22624.
  return http::Request{
      .method = "POST",
      .url = Endpoint(opts),
      .headers = {{"authorization", "Bearer " + opts.APIKey},
                  {"content-type", "application/json"},
                  {"accept", stream ? "text/event-stream" : "application/json"}},
      .body = RequestBody(text, instruction, opts, stream),
      .maxBody = bodyLimit(AnswerLimit(text)),
  };
}

// The service's own words for a failure, made safe for a log line.
std::string serviceMessage(const json& j) {
  if (!j.is_object()) return "";
  auto err = j.find("error");
  if (err == j.end()) return "";
  const json* msg = nullptr;
  if (err->is_object()) {
    if (auto m = err->find("message"); m != err->end()) msg = &*m;
  } else {
    msg = &*err;
  }
  if (msg == nullptr || !msg->is_string()) return "";
  std::string s = base::text::StripControls(msg->get_ref<const std::string&>());
  if (s.size() > kMaxServiceMessage) {
    // Steps back over UTF-8 continuation bytes so that no character is split: with a three-byte
    // character at bytes 199 to 201, cut goes from 200 to 199 and the whole character is dropped.
    size_t cut = kMaxServiceMessage;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut) + "\u2026";
  }
  return s;
}

base::Error statusError(const http::Response& r) {
  std::string msg = serviceMessage(json::parse(r.body, nullptr, false));
  if (msg.empty()) return base::Errorf("status {}", r.status);
  return base::Errorf("status {}: {}", r.status, msg);
}

void produce(const base::Context& ctx, const http::Request& req, size_t limit,
             base::Channel<std::string>& text, base::Channel<base::Error>& errors) {
  bool sawDone = false;
  bool handOverFailed = false;
  size_t total = 0;
  std::optional<base::Error> streamErr;
  http::SseParser parser(
      [&](const http::SseEvent& ev) {
        // The end marker is not JSON, so it has to be caught before the parse.
        if (ev.data == "[DONE]") {
          sawDone = true;
          return false;
        }
        json chunk = json::parse(ev.data, nullptr, false);
        if (chunk.is_discarded() || !chunk.is_object()) {
          streamErr = base::Error("stream chunk is not JSON");
          return false;
        }
        if (chunk.contains("error")) {
          std::string msg = serviceMessage(chunk);
          streamErr = base::Error(msg.empty() ? "stream error" : "stream error: " + msg);
          return false;
        }
        auto choices = chunk.find("choices");
        // From here on, a chunk without text, such as one carrying only a role or a finish reason,
        // is skipped and the stream goes on.
        if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
        const json& first = (*choices)[0];
        if (!first.is_object()) return true;
        auto delta = first.find("delta");
        if (delta == first.end() || !delta->is_object()) return true;
        auto content = delta->find("content");
        if (content == delta->end() || !content->is_string()) return true;
        const auto& piece = content->get_ref<const std::string&>();
        if (piece.empty()) return true;
        // total never exceeds limit, so the subtraction cannot wrap. With limit 1040 and total
        // 1039, a two-byte piece is refused whole while a one-byte piece still fits.
        if (piece.size() > limit - total) {
          streamErr = tooLong(limit);
          return false;
        }
        total += piece.size();
        // A piece is offered only while the context lives: with a reader taking
        // pieces as fast as they come, Send alone would never notice its end.
        if (ctx.Done() || !text.Send(ctx, piece)) {
          handOverFailed = true;
          return false;
        }
        return true;
      },
      bodyLimit(limit));

  auto r = http::Stream(ctx, req, [&](std::string_view bytes) {
    auto fed = parser.Feed(bytes);
    if (!fed) {
      // The parser fails only on an event past its bound, set by the limit.
      streamErr = tooLong(limit);
      return false;
    }
    return *fed;
  });

  // The order matters: a callback that stops the transfer has already noted why, so its note is
  // read before r. The context's error goes out unwrapped, with ErrCanceled in its place if the
  // context has none.
  if (handOverFailed) {
    errors.TrySend(ctx.Err().value_or(base::ErrCanceled.error()));
  } else if (sawDone) {
    // The answer is whole; how the connection ended does not matter.
  } else if (streamErr && base::Is(*streamErr, ErrTooLong)) {
    errors.TrySend(*streamErr);
  } else if (streamErr) {
    errors.TrySend(base::Wrap("polish", *streamErr));
  } else if (!r) {
    errors.TrySend(base::Wrap("polish", r.error()));
  } else if (r->status / 100 != 2) {
    errors.TrySend(base::Wrap("polish", statusError(*r)));
  } else {
    // A stream cut short by a proxy ends like a finished one, bar the marker:
    // a truncated answer must not replace the whole dictated text.
    errors.TrySend(base::Error("polish: stream ended before [DONE]"));
  }
}

}  // namespace

const base::Sentinel ErrTooLong{"polish: answer too long"};

size_t AnswerLimit(std::string_view text) { return std::min(4 * text.size() + 1024, kMaxAnswer); }

std::string Endpoint(const Options& opts) {
  std::string base = opts.BaseURL;
  if (base.empty()) {
    const char* env = std::getenv("OPENAI_BASE_URL");
    base = env != nullptr && env[0] != '\0' ? env : std::string(kDefaultBaseURL);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

std::string RequestBody(std::string_view text, std::string_view instruction, const Options& opts,
                        bool stream) {
  // ordered_json writes keys in the order they are added, where plain json would sort them;
  // "stream" comes last, so the two kinds of request differ only at the end.
  nlohmann::ordered_json body;
  body["model"] = opts.Model.empty() ? std::string(kDefaultModel) : opts.Model;
  body["messages"] = nlohmann::ordered_json::array({
      {{"role", "system"}, {"content", SystemPrompt(opts.LegalMode)}},
      {{"role", "user"}, {"content", UserMessage(text, instruction)}},
  });
  if (stream) body["stream"] = true;
  // Dictated text with invalid UTF-8 would make a plain dump throw; replace writes U+FFFD for the
  // bad bytes instead.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<std::string> Refine(const base::Context& ctx, std::string_view text,
                                 std::string_view instruction, const Options& opts) {
  if (opts.APIKey.empty()) return base::Fail(noKey());
  const size_t limit = AnswerLimit(text);
  auto r = http::Do(ctx, makeRequest(text, instruction, opts, false));
  if (!r && base::Is(r.error(), http::ErrTooLarge)) return base::Fail(tooLong(limit));
  if (!r) return base::Fail(base::Wrap("polish", r.error()));
  if (r->status / 100 != 2) return base::Fail(base::Wrap("polish", statusError(*r)));
  json answer = json::parse(r->body, nullptr, false);
  if (answer.is_discarded()) return base::Fail(base::Error("polish: response is not JSON"));
  if (!answer.is_object()) return base::Fail(base::Error("polish: response is not an object"));
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) {
    return base::Fail(base::Error("polish: empty response from LLM"));
  }
  const json& first = (*choices)[0];
  if (!first.is_object()) return base::Fail(base::Error("polish: malformed choice in response"));
  auto message = first.find("message");
  // A missing or null message or content is an empty answer, not a failure; a wrong type is an
  // error.
  if (message == first.end() || message->is_null()) return std::string();
  if (!message->is_object()) return base::Fail(base::Error("polish: malformed choice in response"));
  auto content = message->find("content");
  if (content == message->end() || content->is_null()) return std::string();
  if (!content->is_string()) return base::Fail(base::Error("polish: response content is not text"));
  // The body bound leaves room for escapes, so the decoded text is measured again: 1041 plain
  // letters fit in 22624 bytes of body but break a limit of 1040.
  if (content->get_ref<const std::string&>().size() > limit) return base::Fail(tooLong(limit));
  return content->get<std::string>();
}

// One slot is enough for errors: a stream places at most one, so TrySend finds room without
// waiting.
Stream::Stream()
    : text_(std::make_shared<base::Channel<std::string>>(kTextCapacity)),
      errors_(std::make_shared<base::Channel<base::Error>>(1)) {}

Stream::~Stream() {
  // Cancel must come before join: a producer waiting for room in a full text queue would otherwise
  // never finish. A stream without a key has neither a cancel function nor a thread, hence the
  // checks.
  if (cancel_) cancel_();
  if (producer_.joinable()) producer_.join();
}

Stream RefineStream(const base::Context& ctx, std::string_view text, std::string_view instruction,
                    const Options& opts) {
  Stream s;
  if (opts.APIKey.empty()) {
    s.errors_->TrySend(noKey());
    s.text_->Close();
    return s;
  }
  auto [child, cancel] = base::WithCancel(ctx);
  s.cancel_ = cancel;
  // The request and limit are built here, since text and instruction are views that may be gone
  // once this function returns. The thread shares the queues, not s, which moves to the caller.
  s.producer_ =
      std::thread([child = child, pieces = s.text_, errors = s.errors_,
                   req = makeRequest(text, instruction, opts, true), limit = AnswerLimit(text)] {
        produce(child, req, limit, *pieces, *errors);
        pieces->Close();  // after the error, so a reader that sees the close can look for it
      });
  return s;
}

}  // namespace polish
