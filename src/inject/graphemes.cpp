#include "inject/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/utf8.h"

namespace inject {

namespace {

// Whether a code point joins onto the character before it.
bool joinsPrevious(char32_t r) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(r), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_EXTEND:
    case U_GCB_ZWJ:
    case U_GCB_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

// What the injector types: keyless control characters are dropped.
bool typed(char32_t r) {
  if (r == '\n' || r == '\r' || r == '\t') return true;
  return !(r < 0x20 || (r >= 0x7F && r < 0xA0));
}

// The number of clusters removed and the code point where the first starts.
std::pair<int, size_t> clustersAtEnd(std::u32string_view text, int codepoints) {
  if (codepoints <= 0 || text.empty()) return {0, text.size()};
  const size_t from = codepoints >= static_cast<int>(text.size())
                          ? 0
                          : text.size() - static_cast<size_t>(codepoints);
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err) || !it) {
    // Without ICU's data, code points are the best measure there is.
    return {static_cast<int>(text.size() - from), from};
  }
  it->setText(u);
  const int32_t from16 = u.moveIndex32(0, static_cast<int32_t>(from));
  int count = 0;
  int32_t start = it->last();
  for (int32_t b = it->previous(); b != icu::BreakIterator::DONE; b = it->previous()) {
    ++count;
    start = b;
    if (b <= from16) break;
  }
  size_t start32 = static_cast<size_t>(u.countChar32(0, start));
  if (start32 == 0 && count > 0 && joinsPrevious(text[0])) {
    // Leave the first cluster: its press would take a character not ours.
    --count;
    int32_t next = it->following(0);
    start32 = next == icu::BreakIterator::DONE ? text.size()
                                               : static_cast<size_t>(u.countChar32(0, next));
  }
  return {count, start32};
}

}  // namespace

int GraphemesAtEnd(std::u32string_view text, int codepoints) {
  return clustersAtEnd(text, codepoints).first;
}

void GraphemeInjector::TypeString(std::string_view text) {
  inner_.TypeString(text);
  for (char32_t r : base::utf8::ToRunes(TypeableText(text))) {
    if (typed(r)) typed_.push_back(r);
  }
}

void GraphemeInjector::Backspace(int count) {
  auto [presses, start] = clustersAtEnd(typed_, count);
  if (presses <= 0) return;
  typed_.erase(start);
  inner_.Backspace(presses);
}

}  // namespace inject
