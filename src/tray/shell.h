// The platform side of the status menu: the status icon, its menu and the
// application loop that owns the main thread. The menu logic (tray/menu.h)
// is written against this interface only; shell_gtk.cpp fills it with
// AppIndicator on GTK, fake_shell.h with a recording fake for tests.
//
// Every operation may be called from any thread. The shell carries it out
// on the loop's (main) thread and returns once it is done; called on the
// main thread itself it runs at once. Once the loop has ended, operations
// change nothing and return at once, so no caller waits on a loop that is
// gone.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tray/status.h"

namespace tray {

// A menu item, as the shell hands it out: a plain value, never reused.
using ItemId = int;

// The icon images: six pictures for the eight statuses (Unauthenticated and
// NeedsReauth share the dimmed glyph, NeedsPermissions and Error the warning).
enum class Icon : int { Idle, Recording, Transcribing, Polishing, SignedOut, Warning };

inline constexpr std::array<std::string_view, 6> kIconNames = {
    "kelo-idle",      "kelo-recording",  "kelo-transcribing",
    "kelo-polishing", "kelo-signed-out", "kelo-warning"};

constexpr std::string_view IconName(Icon i) { return kIconNames[static_cast<int>(i)]; }

constexpr Icon IconFor(Status s) {
  switch (s) {
    case Status::Idle:
      return Icon::Idle;
    case Status::Recording:
      return Icon::Recording;
    case Status::Transcribing:
      return Icon::Transcribing;
    case Status::Polishing:
      return Icon::Polishing;
    case Status::Unauthenticated:
    case Status::NeedsReauth:
      return Icon::SignedOut;
    case Status::NeedsPermissions:
    case Status::Error:
      return Icon::Warning;
  }
  return Icon::Idle;
}

// What an update applies to an item.
struct ItemState {
  std::string Title;
  std::string Tooltip;
  bool Disabled = false;
  bool Checked = false;  // a check mark, on sub-items and check items
  bool operator==(const ItemState&) const = default;
};

class MenuShell {
 public:
  virtual ~MenuShell() = default;

  // Runs the loop on the calling (main) thread and returns when it ends.
  // onReady runs once, on a thread of its own, when the icon and its empty
  // menu exist; the loop waits for it to end before returning. onExit runs
  // on the main thread once the loop has ended. Either may be empty.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // symbolic: drawn in the panel's own colour (a template image).
  virtual void SetIcon(Icon icon, bool symbolic) = 0;
  virtual void SetTooltip(std::string_view text) = 0;

  // A new item at the end of the top level: enabled, unchecked, visible.
  virtual ItemId AddItem(std::string_view title, std::string_view tooltip) = 0;
  // A top-level item that shows a check mark; a shell that cannot show one
  // at the top level makes it a plain item.
  virtual ItemId AddCheckItem(std::string_view title, std::string_view tooltip) {
    return AddItem(title, tooltip);
  }
  // A new item at the end of parent's submenu, made on first use.
  virtual ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;

  // Applies all of state; an item is enabled or disabled only this way.
  virtual void UpdateItem(ItemId item, const ItemState& state) = 0;
  // The item keeps its place while hidden.
  virtual void Hide(ItemId item) = 0;
  virtual void Show(ItemId item) = 0;

  // Waits for the next click on item. A click is handed over only to a thread
  // waiting at that moment; one that comes while nobody waits is dropped.
  // Returns false, without a click, once the loop has ended.
  virtual bool WaitClick(ItemId item) = 0;

  // Ends the loop.
  virtual void Quit() = 0;

  // Calls f, on any thread, with whether the desktop can show the menu (a
  // status-bar host, or a system tray to fall back to): once soon after Run
  // starts, and again when a host comes or goes. Called before Run.
  virtual void WatchHost(const std::function<void(bool present)>& /*onHost*/) {}
};

// The click queues of one shell, shared by the real shell and the fake.
class ClickQueues {
 public:
  // A click on item: true when a waiting thread takes it, false when dropped.
  bool Deliver(ItemId item) {
    std::lock_guard l(mu_);
    Slot& s = slots_[item];
    if (closed_ || s.waiting <= s.pending) return false;
    ++s.pending;
    cv_.notify_all();
    return true;
  }

  // Blocks until a click on item is handed over (true) or Close (false).
  bool Wait(ItemId item) {
    std::unique_lock l(mu_);
    Slot& s = slots_[item];
    ++s.waiting;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || s.pending > 0; });
    --s.waiting;
    if (s.pending == 0) return false;
    --s.pending;
    return true;
  }

  // Whether a thread waits on item now.
  bool Waiting(ItemId item) {
    std::lock_guard l(mu_);
    auto it = slots_.find(item);
    return !closed_ && it != slots_.end() && it->second.waiting > it->second.pending;
  }

  // Waits up to timeout for a thread to wait on item.
  template <typename Duration>
  bool WaitForWaiter(ItemId item, Duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      const Slot& s = slots_[item];
      return !closed_ && s.waiting > s.pending;
    });
  }

  // Wakes every waiter with false; later waits return false at once.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Slot {
    int waiting = 0;  // threads inside Wait
    int pending = 0;  // clicks handed over, not yet taken
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<ItemId, Slot> slots_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace tray
