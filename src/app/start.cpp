#include "app/commands.h"
#include "rt/vocab.h"

namespace app {

std::string defaultRTURL() { return rt::DefaultURL(); }

base::Result<void> startCommand(const std::string&, double) {
  return base::Fail("not implemented yet");
}

base::Result<void> runCommand() { return base::Fail("not implemented yet"); }

}  // namespace app
