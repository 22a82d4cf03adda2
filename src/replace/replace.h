// Puts a polished answer where the dictated text stands in the focused
// application, through the accessibility interface where the application
// supports it and by keyboard selection otherwise, and remembers per
// application which of the two works.
//
//   auto prepared = replace::Prepare(app, caret, axAvailable, dictated, ax, keys, classifier);
//   ... ask the model ...
//   replace::Commit(app, prepared, answer, ax, keys, classifier);
//   // or, for an answer that arrives in pieces:
//   bool whole = replace::CommitStream(ctx, app, prepared, pieces, errors, dictated, {}, 0,
//                                      ax, keys, classifier);
//
// Units: the accessibility interface counts code points, so the dictated
// text's code-point count is its range length there. Shift+Left moves by
// user-perceived characters (grapheme clusters), so the keyboard path selects
// the dictated text's clusters, never a character typed before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ax/ax.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "inject/inject.h"
#include "replace/classifier.h"

namespace replace {

struct AXPrepared {
  int64_t Loc = 0;          // where the dictated text starts, in code points
  std::string ValueBefore;  // the field's whole value at preparation
  int64_t Count = 0;        // code points of the dictated text
  int Presses = 0;          // Shift+Left presses that select the dictated text
};

struct KeyboardPrepared {
  int64_t Count = 0;
  int Presses = 0;
};

// std::monostate: nothing to replace.
using PrepareResult = std::variant<std::monostate, AXPrepared, KeyboardPrepared>;

inline constexpr std::chrono::milliseconds kDefaultGrace{350};
inline constexpr int kDefaultMinimum = 80;

// How a line break of the answer reaches the target: as a line break in the
// text (the accessibility path, and the keyboard path where Return is safe,
// where the injector presses Return for it), or as a space.
enum class LineBreak { kNewline, kSpace };

// The keyboard path's line break: a Return only in a multi-line text field
// that is not a terminal, where a Return would run a command line. Known
// from the focused element when the accessibility bus can tell, else from
// the window class (an application known to want Return); else a space.
LineBreak KeyboardLineBreak(const std::optional<ax::FocusKind>& kind, std::string_view windowClass);

// The model's answer made safe to write, piece by piece: the one filter for
// text from outside (base::text::StripControls: controls, bidi controls,
// NUL, invalid UTF-8), except that line breaks (LF, CR, CRLF, NEL, U+2028,
// U+2029) become one '\n' or a space as asked, and tabs and form feeds a
// space. A CRLF split between two pieces is still one line break.
class AnswerFilter {
 public:
  explicit AnswerFilter(LineBreak lineBreak) : lineBreak_(lineBreak) {}
  std::string Feed(std::string_view piece);

 private:
  LineBreak lineBreak_;
  bool afterCR_ = false;
};

// Chooses the path and, on the keyboard path, selects the dictated text at
// once (the caret stands at its end), so it stays selected while the model
// works. Called before the request is sent.
PrepareResult Prepare(const std::string& bundleID, int64_t location, bool axAvailable,
                      std::string_view dictated, ax::AXAccessor& ax, inject::KeyInjector& keys,
                      Classifier& classifier);

// Writes a whole answer in place of the dictated text, filtered as above.
void Commit(const std::string& bundleID, const PrepareResult& prepared, std::string_view answer,
            ax::AXAccessor& ax, inject::KeyInjector& keys, Classifier& classifier);

// Writes a streamed answer while it arrives: the first write after the grace
// period or once `minimum` code points have come (zero or less: the
// defaults), then each piece as it comes. The producer puts its error, if
// any, on `errors` before it closes `pieces`. True when the answer was written
// whole or there was nothing to write. A stream that fails or is cancelled
// puts the dictated text back on the accessibility path, where the field
// still holds what was written there. On the keyboard path a stream that
// fails (an error of the producer, the answer over its limit) has what it
// typed selected and the dictated text typed again; a cancelled one leaves
// what was typed, whole words, where it is, since the focus may have gone.
bool CommitStream(const base::Context& ctx, const std::string& bundleID,
                  const PrepareResult& prepared, base::Channel<std::string>& pieces,
                  base::Channel<base::Error>& errors, std::string_view dictated,
                  std::chrono::nanoseconds grace, int minimum, ax::AXAccessor& ax,
                  inject::KeyInjector& keys, Classifier& classifier,
                  const base::Clock& clock = base::Clock::Real(),
                  std::optional<base::Error>* streamError = nullptr);

// The steps of CommitStream, exposed for tests.
struct Drained {
  std::string text;
  bool closed = false;
  bool cancelled = false;
};
Drained drainGrace(const base::Context& ctx, base::Channel<std::string>& pieces,
                   std::chrono::nanoseconds grace, int minimum, const base::Clock& clock);

// Where streamed pieces go after the first write.
struct StreamPath {
  bool ax = false;                     // accessibility path, else keyboard
  int64_t loc = 0;                     // accessibility path: where the answer starts
  int64_t written = 0;                 // code points of the answer in the field
  std::string text;                    // what was written, as filtered
  std::optional<AnswerFilter> filter;  // for the pieces still to come
};
// first is the answer's text as it came; the pieces are filtered here.
std::optional<StreamPath> firstCommit(const std::string& bundleID, const PrepareResult& prepared,
                                      std::string_view first, ax::AXAccessor& ax,
                                      inject::KeyInjector& keys, Classifier& classifier);
bool streamTail(const base::Context& ctx, base::Channel<std::string>& pieces,
                base::Channel<base::Error>& errors, std::string_view dictated, StreamPath path,
                ax::AXAccessor& ax, inject::KeyInjector& keys,
                std::optional<base::Error>* streamError = nullptr);

// Shift+Left presses that select `text` standing just left of the caret:
// its grapheme clusters, less a leading one that joins onto the character
// before it (a press would take that character too).
int SelectionPresses(std::string_view text);

}  // namespace replace
