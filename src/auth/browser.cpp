#include "auth/browser.h"

#include "base/process.h"

namespace auth {

base::Result<void> openBrowser(const std::string& url) {
  return base::RunProgram({"xdg-open", url});
}

}  // namespace auth
