#include "base/secret.h"

#include "base/text.h"
#include "base/utf8.h"

namespace base {

bool IsSafeSecret(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    // A lone byte 0x80..0x9F reads as a C1 control in Latin-1.
    if ((r == utf8::kRuneError && n == 1) || text::IsUnsafeControl(r)) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace base
