// The status menu: the icon, its tooltip and the menu under it, over a
// platform shell (AppIndicator on GTK in the app, a recording fake in tests).
//
// Threads: Run blocks the main thread in the shell's loop; every other
// operation may be called from any thread, before or after the menu is built
// (before, it changes nothing). Updates never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "tray/status.h"

namespace tray {

struct AuthCallbacks {
  Status InitialStatus = Status::Idle;
  std::string InitialEmail;
  std::function<void()> OnSignIn, OnSignOut, OnOpenPortal;  // each may be empty
};

struct PermissionCallbacks {
  std::function<void()> OnOpenAccessibility, OnOpenMicrophone;  // each may be empty
};

// The history's items: the recent dictations, each copied by a click, and
// clearing the history.
struct HistoryCallbacks {
  bool Enabled = false;  // false: both items are hidden
  // Given the dictation's id in the history.
  std::function<void(int64_t)> OnCopy;
  std::function<void()> OnClear;
};

// One dictation as the menu offers it.
struct RecentDictation {
  int64_t ID = 0;
  std::string Text;
};

inline constexpr size_t kRecentShown = 5;

class MenuShell;  // tray/shell.h

class Menu {
 public:
  // portalURL: the user portal, whose host the portal item's tooltip names.
  Menu(MenuShell& shell, std::shared_ptr<config::Config> settings, std::string portalURL);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // Builds the menu and runs the shell's loop on the calling (main) thread;
  // returns when the loop ends. onReady runs on a thread of its own once the
  // menu is built; onQuit on the first click of Quit, before the loop ends.
  void Run(AuthCallbacks auth, PermissionCallbacks perms, std::function<void()> onReady,
           std::function<void()> onQuit, HistoryCallbacks history = {});

  void SetStatus(Status s);
  // true: that permission is missing.
  void SetMissingPermissions(bool accessibility, bool microphone);
  void SetEmail(const std::string& email);
  void SetSignInError(const std::string& message);
  // Shows why the last dictation failed; empty hides the line.
  void SetLastFailure(const std::string& cause);
  // The newest dictations first; the first kRecentShown are offered.
  void SetRecentDictations(const std::vector<RecentDictation>& recent);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tray
