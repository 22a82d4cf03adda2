/*
 * Picks a clipboard program from the desktop's environment variables and from what is on PATH,
 * then runs it with the text as its input. CopyToClipboard makes that choice afresh on each call
 * and puts "copy" before either step's error.
 */
#include "app/clipboard.h"

#include <cstdlib>

#include "base/process.h"

namespace app {

namespace {

// A variable set to the empty string counts as unset.
bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

base::Result<std::vector<std::string>> ClipboardProgram() {
  bool wayland = hasEnv("WAYLAND_DISPLAY"), x11 = hasEnv("DISPLAY");
  if (!wayland && !x11) {
    return base::Fail("no desktop to copy to: neither WAYLAND_DISPLAY nor DISPLAY is set");
  }
  if (wayland && base::OnPath("wl-copy")) {
    return std::vector<std::string>{"wl-copy", "--type", "text/plain;charset=utf-8"};
  }
  if (x11 && base::OnPath("xclip")) {
    return std::vector<std::string>{"xclip", "-selection", "clipboard", "-target", "UTF8_STRING"};
  }
  // With both variables set and neither program found, the message names only wl-clipboard.
  return base::Fail(wayland ? "no clipboard program: install wl-clipboard (wl-copy)"
                            : "no clipboard program: install xclip");
}

base::Result<void> CopyToClipboard(std::string_view text) {
  auto prog = ClipboardProgram();
  if (!prog) return base::Fail(base::Wrap("copy", prog.error()));
  if (auto st = base::RunWithInput(*prog, text); !st) {
    return base::Fail(base::Wrap("copy", st.error()));
  }
  return base::Ok();
}

}  // namespace app
