#include "app/commands.h"

namespace app {

base::Status installCommand() { return base::Fail("not implemented yet"); }

base::Status uninstallCommand() { return base::Fail("not implemented yet"); }

}  // namespace app
