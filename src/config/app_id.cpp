/*
 * Reads the environment afresh on each call and caches nothing.
 */
#include "config/app_id.h"

#include <cstdlib>

namespace config {

std::string AppID() {
  const char* v = std::getenv("KELO_APP_ID");
  return (v != nullptr && *v != '\0') ? v : kDefaultAppID;
}

}  // namespace config
