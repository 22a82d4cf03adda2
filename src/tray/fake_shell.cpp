/*
 * Stands in for a real menu shell by writing operations down instead of drawing them. An operation
 * first passes its text to record, which runs the hook and then either appends the text or, once
 * the loop has ended, refuses it. Only after that does the method change the stored state and wake
 * waiters through changed, so a reader may briefly see an operation before its effect. Clicks
 * travel separately through clicks_. Setting ended_ releases Run and stops the recording.
 */
#include "tray/fake_shell.h"

#include <fmt/format.h>

namespace tray {

// Wakes whoever is still waiting but does not wait for them to leave, so threads inside Run or
// WaitClick must be joined before the shell goes.
FakeShell::~FakeShell() { End(); }

void FakeShell::Run(std::function<void()> onReady, std::function<void()> onExit) {
  record("Run");
  std::thread ready;
  if (onReady) ready = std::thread(std::move(onReady));
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_; });
  }
  // Joined before onExit, so the two callbacks never overlap; an onReady that never returns keeps
  // Run from returning. If the loop had already ended, both still run.
  if (ready.joinable()) ready.join();
  if (onExit) onExit();
}

bool FakeShell::record(std::string op) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard l(mu_);
    // Copied so that it can be called without mu_, which is not recursive: a hook may then block,
    // or call Ops or Find, without a deadlock.
    hook = hook_;
  }
  if (hook) hook(op);
  std::lock_guard l(mu_);
  // Checked after the hook and under the same lock as the append, so an operation held in the hook
  // while the loop ends is dropped.
  if (ended_) return false;
  ops_.push_back({std::move(op), std::this_thread::get_id()});
  // Gives another thread the chance to slip in between two operations of
  // one update, so a missing lock in the caller shows.
  std::this_thread::yield();
  return true;
}

void FakeShell::changed() { cv_.notify_all(); }

void FakeShell::SetIcon(Icon icon, bool symbolic) {
  if (!record(fmt::format("SetIcon {}{}", IconName(icon), symbolic ? " symbolic" : ""))) return;
  {
    std::lock_guard l(mu_);
    icon_ = icon;
    symbolic_ = symbolic;
  }
  changed();
}

void FakeShell::SetTooltip(std::string_view text) {
  if (!record(fmt::format("SetTooltip {}", text))) return;
  {
    std::lock_guard l(mu_);
    tooltip_ = std::string(text);
  }
  changed();
}

ItemId FakeShell::AddItem(std::string_view title, std::string_view tooltip) {
  // The text needs the id, so the id is read before recording and the item stored afterwards.
  // Items are never removed, only hidden, so an id stays a valid index.
  ItemId id;
  {
    std::lock_guard l(mu_);
    id = static_cast<ItemId>(items_.size());
  }
  // One thread builds the menu, so the id read above is still the next one.
  if (!record(fmt::format("AddItem {} {} | {}", id, title, tooltip))) return -1;
  {
    std::lock_guard l(mu_);
    Item it;
    it.Id = id;
    it.State.Title = std::string(title);
    it.State.Tooltip = std::string(tooltip);
    items_.push_back(std::move(it));
  }
  changed();
  return id;
}

ItemId FakeShell::AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) {
  ItemId id;
  {
    std::lock_guard l(mu_);
    id = static_cast<ItemId>(items_.size());
  }
  if (!record(fmt::format("AddSubItem {}>{} {} | {}", parent, id, title, tooltip))) return -1;
  {
    std::lock_guard l(mu_);
    Item it;
    it.Id = id;
    it.Parent = parent;
    it.State.Title = std::string(title);
    it.State.Tooltip = std::string(tooltip);
    items_.push_back(std::move(it));
    // An unknown parent still leaves the new item in items_, but no Children list names it. The
    // parent is looked up after push_back, which may have moved the items.
    if (parent >= 0 && parent < static_cast<ItemId>(items_.size())) {
      items_[parent].Children.push_back(id);
    }
  }
  changed();
  return id;
}

void FakeShell::AddSeparator() { record("AddSeparator"); }

void FakeShell::UpdateItem(ItemId item, const ItemState& s) {
  // The text carries title and flags, as in "Update 3 English [checked]"; a changed tooltip shows
  // only in the stored state.
  if (!record(fmt::format("Update {} {}{}{}", item, s.Title, s.Disabled ? " [disabled]" : "",
                          s.Checked ? " [checked]" : ""))) {
    return;
  }
  {
    std::lock_guard l(mu_);
    if (item >= 0 && item < static_cast<ItemId>(items_.size())) items_[item].State = s;
  }
  changed();
}

void FakeShell::Hide(ItemId item) {
  if (!record(fmt::format("Hide {}", item))) return;
  {
    std::lock_guard l(mu_);
    if (item >= 0 && item < static_cast<ItemId>(items_.size())) items_[item].Visible = false;
  }
  changed();
}

void FakeShell::Show(ItemId item) {
  if (!record(fmt::format("Show {}", item))) return;
  {
    std::lock_guard l(mu_);
    if (item >= 0 && item < static_cast<ItemId>(items_.size())) items_[item].Visible = true;
  }
  changed();
}

bool FakeShell::WaitClick(ItemId item) {
  changed();  // WaitFor may be watching for the listener
  return clicks_.Wait(item);
}

void FakeShell::Quit() {
  {
    std::lock_guard l(mu_);
    // Appended directly, so the hook does not see it. Two Quit calls on a running loop give
    // QuitCalls() == 2 but one "Quit" line.
    if (!ended_) ops_.push_back({"Quit", std::this_thread::get_id()});
    ++quitCalls_;
  }
  End();
}

void FakeShell::End() {
  {
    std::lock_guard l(mu_);
    // Set under mu_ so that Run cannot miss the wake-up between testing ended_ and going to sleep.
    ended_ = true;
  }
  clicks_.Close();
  changed();
}

bool FakeShell::Click(ItemId item) { return clicks_.Deliver(item); }

bool FakeShell::ClickWhenWaited(ItemId item, std::chrono::milliseconds timeout) {
  return clicks_.WaitForWaiter(item, timeout) && clicks_.Deliver(item);
}

bool FakeShell::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(mu_);
  while (true) {
    // pred runs unlocked because it usually calls Find or Ops, which take mu_. A notification sent
    // before the wait begins is lost, and the 20 ms limit makes up for it.
    l.unlock();
    bool ok = pred();
    l.lock();
    if (ok) return true;
    // Short waits: a listener arriving at its click queue changes no record.
    auto next =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    // Tested after pred, so pred is tried at least once even with a zero timeout, and once more
    // after the last wait.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(l, next);
  }
}

void FakeShell::SetHook(std::function<void(const std::string&)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeShell::Op> FakeShell::Ops() const {
  std::lock_guard l(mu_);
  return ops_;
}

std::vector<std::string> FakeShell::OpTexts() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const Op& o : ops_) out.push_back(o.Text);
  return out;
}

std::optional<FakeShell::Item> FakeShell::Find(std::string_view prefix) const {
  std::lock_guard l(mu_);
  for (bool top : {true, false}) {
    for (const Item& it : items_) {
      // Returns a copy, which does not follow later updates; call Find again to see them. Hidden
      // items are found too.
      if ((it.Parent < 0) == top && it.State.Title.starts_with(prefix)) return it;
    }
  }
  return std::nullopt;
}

FakeShell::Item FakeShell::Get(ItemId item) const {
  std::lock_guard l(mu_);
  // An unknown id gives a default Item, recognisable by its Id of -1.
  if (item < 0 || item >= static_cast<ItemId>(items_.size())) return Item{};
  return items_[item];
}

std::vector<FakeShell::Item> FakeShell::Items() const {
  std::lock_guard l(mu_);
  return items_;
}

Icon FakeShell::CurrentIcon() const {
  std::lock_guard l(mu_);
  return icon_;
}

bool FakeShell::IconSymbolic() const {
  std::lock_guard l(mu_);
  return symbolic_;
}

std::string FakeShell::Tooltip() const {
  std::lock_guard l(mu_);
  return tooltip_;
}

int FakeShell::QuitCalls() const {
  std::lock_guard l(mu_);
  return quitCalls_;
}

bool FakeShell::Ended() const {
  std::lock_guard l(mu_);
  return ended_;
}

}  // namespace tray
