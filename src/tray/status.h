// What the tray icon says: one value for the whole app, derived from the
// layers in app/app_state.h.
#pragma once

#include <array>
#include <string_view>

namespace tray {

enum class Status : int {
  Idle = 0,
  Recording = 1,
  Transcribing = 2,
  Polishing = 3,
  Unauthenticated = 4,
  NeedsReauth = 5,
  NeedsPermissions = 6,
  Error = 7,
};

inline constexpr std::array<std::string_view, 8> kStatusNames = {
    "Idle",        "Recording",        "Transcribing", "Polishing", "Unauthenticated",
    "NeedsReauth", "NeedsPermissions", "Error"};

// The tooltip and the status line of the menu.
inline constexpr std::array<std::string_view, 8> kStatusTexts = {
    "Kelo — idle",
    "Kelo — recording",
    "Kelo — transcribing",
    "Kelo — polishing",
    "Kelo — sign in required",
    "Kelo — session expired, sign in again",
    "Kelo — desktop permissions required to run",
    "Kelo — last session failed",
};

constexpr std::string_view Name(Status s) { return kStatusNames[static_cast<int>(s)]; }
constexpr std::string_view Text(Status s) { return kStatusTexts[static_cast<int>(s)]; }
constexpr int Number(Status s) { return static_cast<int>(s); }

}  // namespace tray
