// A status-bar host for tests on the headless desktop: a child process that
// owns org.kde.StatusNotifierWatcher on the desktop's session bus, so that a
// status item registers with it, and reads and clicks the item's menu over
// D-Bus (com.canonical.dbusmenu), as a panel would.
//
//   auto host = testsupport::TrayHost::Start();         // before the item starts
//   auto item = (*host)->WaitRegistered(10s);
//   auto menu = (*host)->Layout();                      // the menu tree
//   (*host)->Click(menu->Find("Quit Kelo")->id);
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"

namespace testsupport {

class TrayHost {
 public:
  struct Item {
    int id = 0;
    std::string label;  // as the protocol sends it: "_" doubled, "__" is one "_"
    bool visible = true;
    bool enabled = true;
    std::string type;      // "standard" or "separator"
    int toggleState = -1;  // 1 checked, 0 unchecked, -1 no check mark
    std::vector<Item> children;

    // The first item, depth first, whose label (with "__" read as "_")
    // starts with prefix.
    const Item* Find(std::string_view prefix) const;
    std::string Text() const;  // the label as a panel shows it
  };

  // Starts the host on the session bus of this process's environment (or on
  // bus, an address, when given) and waits until it owns the watcher name.
  static base::Result<std::unique_ptr<TrayHost>> Start(const std::string& bus = "");

  // The first registration: the item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> WaitRegistered(
      std::chrono::milliseconds timeout);
  // The item's properties (IconName, IconThemePath, Title, Status, Menu...).
  base::Result<nlohmann::json> Props();
  base::Result<Item> Layout();
  base::Result<void> Click(int id);

 private:
  TrayHost() = default;
  base::Result<nlohmann::json> command(const std::string& line);

  std::unique_ptr<ChildProcess> process_;
  std::optional<std::pair<std::string, std::string>> registered_;
};

// Where the host's script is (set at build time).
const char* TrayHostScript();

}  // namespace testsupport
