// Deletes that remove what the user sees. The engine counts what it deletes
// in code points, but an application's BackSpace removes one user-perceived
// character (a grapheme cluster: ❤️, 👍🏽, 🇫🇷, e with a combining accent, a
// family emoji), so the count is converted against the text typed so far.
#pragma once

#include <string>
#include <string_view>

#include "inject/inject.h"

namespace inject {

// How many BackSpace presses remove the last `codepoints` code points of
// `typed`: the number of grapheme clusters those code points belong to, never
// more than `typed` holds. A cluster cut by the count is removed whole, except
// one at the very start of `typed` that begins with a combining mark or
// joiner: in the application it is joined to a character typed before, which
// a press would remove too.
int GraphemesAtEnd(std::u32string_view typed, int codepoints);

// A KeyInjector for one session: it remembers the text typed through it and
// turns Backspace's code-point count into presses by GraphemesAtEnd. Nothing
// typed before it existed is ever deleted. Selections (ShiftLeftN) pass
// through unchanged.
class GraphemeInjector : public KeyInjector {
 public:
  explicit GraphemeInjector(KeyInjector& inner) : inner_(inner) {}

  void TypeString(std::string_view text) override;
  void Backspace(int count) override;
  void ShiftLeftN(int count) override { inner_.ShiftLeftN(count); }
  std::string FrontmostBundleID() override { return inner_.FrontmostBundleID(); }

  // What this injector has typed and not deleted, as code points.
  const std::u32string& Typed() const { return typed_; }

 private:
  KeyInjector& inner_;
  std::u32string typed_;
};

}  // namespace inject
