#include "app/commands.h"

namespace app {

base::Status debugCommand(const std::string&, double) { return base::Fail("not implemented yet"); }

}  // namespace app
