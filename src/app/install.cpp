#include "app/commands.h"

namespace app {

base::Result<void> installCommand() { return base::Fail("not implemented yet"); }

base::Result<void> uninstallCommand() { return base::Fail("not implemented yet"); }

}  // namespace app
