// A first start of the tray app, as on a new machine: a fresh home and runtime
// folder under dir, a browser that signs in as a user who already is one, and
// the environment that points kelo at them, at a bus and at the local service.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/free_port.h"

namespace testsupport {

// The browser (dir/bin/xdg-open) fetches the sign-in page and follows its
// redirects to the program's loopback callback; each address it was given is
// appended to dir/opened.
inline std::vector<std::pair<std::string, std::string>> TrayStartEnv(
    const std::filesystem::path& dir, const std::string& busAddress, int servicePort,
    const std::string& appId) {
  namespace fs = std::filesystem;
  fs::path home = dir / "home", bin = dir / "bin", run = dir / "run";
  fs::create_directories(home / ".config" / "kelo");
  fs::create_directories(bin);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::ofstream(bin / "xdg-open")
      << "#!/bin/sh\necho \"$1\" >> '" << (dir / "opened").string() << "'\n"
      << "exec python3 -c 'import sys, urllib.request; "
         "urllib.request.urlopen(sys.argv[1], timeout=20).read()' \"$1\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  const std::string base = "http://127.0.0.1:" + std::to_string(servicePort);
  const char* path = std::getenv("PATH");
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress},
          {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"KELO_WORKOS_BASE_URL", base},
          {"KELO_RT_KEY_URL", base + "/v1/api-keys?type=rt"},
          {"KELO_USER_PORTAL_URL", base + "/account"},
          {"KELO_CALLBACK_PORT", std::to_string(FreeLoopbackPort())},
          {"KELO_APP_ID", appId}};
}

}  // namespace testsupport
