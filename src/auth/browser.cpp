/*
 * Runs xdg-open with the URL and turns a failed start into an error.
 */
#include "auth/browser.h"

#include "base/process.h"

namespace auth {

base::Result<void> openBrowser(const std::string& url) {
  auto started = base::StartProgram({"xdg-open", url});
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

}  // namespace auth
