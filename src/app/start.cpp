#include "app/commands.h"

namespace app {

std::string defaultRTURL() { return "ws://127.0.0.1:8765/v2"; }

base::Status startCommand(const std::string&, double) { return base::Fail("not implemented yet"); }

base::Status runCommand() { return base::Fail("not implemented yet"); }

}  // namespace app
