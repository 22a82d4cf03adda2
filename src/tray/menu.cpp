#include "tray/menu.h"

namespace tray {

// Placeholder until the menu lands: builds nothing and returns at once.
struct Menu::Impl {};

Menu::Menu(MenuShell&, std::shared_ptr<config::Config>, std::string) : impl_(new Impl) {}
Menu::~Menu() = default;
void Menu::Run(AuthCallbacks, PermissionCallbacks, std::function<void()>, std::function<void()>) {}
void Menu::SetStatus(Status) {}
void Menu::SetMissingPermissions(bool, bool) {}
void Menu::SetEmail(const std::string&) {}
void Menu::SetSignInError(const std::string&) {}

}  // namespace tray
