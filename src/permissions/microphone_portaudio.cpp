// The microphone: a default input device, looked for the way a recording
// looks for it.
#include "audio/recorder.h"
#include "permissions/permissions.h"

namespace permissions {

bool MicrophoneGranted() { return audio::HasDefaultInput(); }

bool RequestMicrophoneAccess() { return MicrophoneGranted(); }

}  // namespace permissions
