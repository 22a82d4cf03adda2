#include "app/commands.h"

namespace app {

base::Status loginCommand() { return base::Fail("not implemented yet"); }

}  // namespace app
