#include "ax/edit.h"

#include <algorithm>

#include "base/utf8.h"

namespace ax {

namespace {

namespace utf8 = base::utf8;

// Puts the value back to `before` by replacing only the part that differs,
// so the rest of a long document is not rewritten, then the caret.
void restore(TextOps& t, const std::u32string& before, std::optional<int> caret) {
  if (auto now = t.Read()) {
    std::u32string cur = utf8::ToRunes(*now);
    if (cur != before) {
      size_t p = 0;
      while (p < cur.size() && p < before.size() && cur[p] == before[p]) ++p;
      size_t s = 0;
      while (s < cur.size() - p && s < before.size() - p &&
             cur[cur.size() - 1 - s] == before[before.size() - 1 - s]) {
        ++s;
      }
      const int at = static_cast<int>(p);
      const auto missing = before.substr(p, before.size() - p - s);
      if (cur.size() - s > p) t.Delete(at, static_cast<int>(cur.size() - s));
      if (!missing.empty()) t.Insert(at, utf8::FromRunes(missing));
    }
  }
  if (caret) t.SetCaret(*caret);
}

}  // namespace

int32_t ReplaceWhole(TextOps& t, int64_t location, int64_t length, std::string_view text,
                     EditGate& gate) {
  if (!gate.Begin()) return 0;
  auto value = t.Read();
  if (!value) return 0;
  const std::u32string before = utf8::ToRunes(*value);
  const auto size = static_cast<int64_t>(before.size());
  // A range outside the text is refused rather than clamped by the
  // application, which would replace text the caller did not mean.
  if (location < 0 || length < 0 || location > size || length > size - location) return 0;
  const std::u32string inserted = utf8::ToRunes(text);
  std::u32string want = before;
  want.replace(static_cast<size_t>(location), static_cast<size_t>(length), inserted);

  const auto caret = t.Caret();
  const int start = static_cast<int>(location), end = static_cast<int>(location + length);
  const std::string s(text);
  // Each step runs only while the caller still waits; the check before the
  // read-back catches a caller that left during the last step.
  bool ok = gate.Live() && (length == 0 ? t.SetCaret(start) : t.Select(start, end));
  if (ok && length > 0) ok = gate.Live() && t.Delete(start, end);
  if (ok && !s.empty()) ok = gate.Live() && t.Insert(start, s);
  if (ok) {
    t.SetCaret(start + static_cast<int>(inserted.size()));
    // Applications report success for edits they filtered or refused. One
    // that cannot be read back is taken at its word: undoing blind could
    // only make things worse.
    auto now = t.Read();
    ok = !now || utf8::ToRunes(*now) == want;
  }
  if (ok && gate.Commit()) return 1;
  restore(t, before, caret);
  return 0;
}

}  // namespace ax
