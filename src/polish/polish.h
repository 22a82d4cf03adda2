// Asks a language model, over the OpenAI chat-completions API, to correct
// dictated text as the user's spoken instruction says: the whole answer at
// once (Refine) or in pieces as the model writes them (RefineStream).
// Nothing here logs; the key goes only into the request's bearer header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace polish {

inline constexpr std::string_view kDefaultModel = "gpt-4o";
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";

struct Options {
  std::string APIKey{};
  std::string Model{};  // empty: kDefaultModel
  bool LegalMode = false;
  // Where the API lives; empty: OPENAI_BASE_URL from the environment, else
  // kDefaultBaseURL. Any compatible server will do, a local one included.
  std::string BaseURL{};
};

// The longest answer taken for dictated `text`, in bytes: four times the
// text and 1 KiB more, never more than kMaxAnswer. A longer one is no
// rewrite of the dictation, and typing it would flood the target.
inline constexpr size_t kMaxAnswer = 64 << 10;
size_t AnswerLimit(std::string_view text);

// An answer, one-shot or streamed, was longer than AnswerLimit.
extern const base::Sentinel ErrTooLong;

// The chat-completions request body, as sent.
std::string RequestBody(std::string_view text, std::string_view instruction, const Options& opts,
                        bool stream);

// The endpoint the request goes to.
std::string Endpoint(const Options& opts);

// The first choice's content exactly as received, up to AnswerLimit(text).
base::Result<std::string> Refine(const base::Context& ctx, std::string_view text,
                                 std::string_view instruction, const Options& opts);

// The queues of one streamed answer and the producer that fills them. The
// producer places its error, if any, before it closes Text(), so a reader that
// sees Text() closed learns from Errors() at once how the stream ended. The
// pieces together stay within AnswerLimit(text): the piece that would pass it
// is not delivered, and ErrTooLong ends the stream.
// Destroying the stream abandons the request and waits for the producer.
class Stream {
 public:
  static constexpr size_t kTextCapacity = 16;

  Stream();
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  base::Channel<std::string>& Text() { return *text_; }
  base::Channel<base::Error>& Errors() { return *errors_; }

 private:
  friend Stream RefineStream(const base::Context&, std::string_view, std::string_view,
                             const Options&);
  std::shared_ptr<base::Channel<std::string>> text_;
  std::shared_ptr<base::Channel<base::Error>> errors_;
  base::CancelFunc cancel_;
  std::thread producer_;  // last: joined before the rest goes
};

Stream RefineStream(const base::Context& ctx, std::string_view text, std::string_view instruction,
                    const Options& opts);

}  // namespace polish
