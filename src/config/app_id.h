// The app identifier: one reverse-DNS name used as the credential-store
// service, the login agent's name and the like. A deployment picks its own
// through KELO_APP_ID without recompiling.
#pragma once

#include <string>

namespace config {

inline constexpr const char* kDefaultAppID = "dev.kelo.Kelo";

// KELO_APP_ID when set and non-empty, otherwise kDefaultAppID.
std::string AppID();

}  // namespace config
