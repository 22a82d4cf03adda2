// The alert sound of a failed dictation.
#pragma once

namespace sound {

// Plays the desktop theme's "dialog-error" sound once. Returns at once; with
// no sound server (or no such sound in the theme) nothing is heard.
void PlayAlertSound();

}  // namespace sound
