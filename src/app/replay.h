// Replays a debug session recording through the formatting engine: the
// "AddTranscript" results among its server messages become tokens exactly as
// in a live session, and the engine runs in the recording's mode with the
// built-in emoji table.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

// The text that would stand in the target after all typing and deletions.
// Fails when the recording is not JSON of the session-file shape.
base::Result<std::string> ReplaySession(std::string_view recording);

}  // namespace app
