// What `kelo --version` prints.
#pragma once

namespace app {

// "kelo 0.1.0 (b671f0c)": the project's version, and the commit when it was
// built from a git checkout ("-dirty" when that had changes).
const char* VersionText();

}  // namespace app
