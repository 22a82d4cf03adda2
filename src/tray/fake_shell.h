// A recording menu shell for tests: keeps every operation as a line of text
// (in order, with the calling thread), the current state of every item, and
// lets a test click an item. Run blocks the calling thread until Quit or
// End, and runs on-ready on a thread of its own, as the real shell does.
//
//   tray::FakeShell shell;
//   std::thread loop([&] { menu.Run(...); });        // or on the test thread
//   shell.WaitFor([&] { return shell.Find("Quit Kelo"); }, 5s);
//   shell.ClickWhenWaited(*shell.Find("Quit Kelo"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tray/shell.h"

namespace tray {

class FakeShell : public MenuShell {
 public:
  struct Item {
    ItemId Id = -1;
    ItemId Parent = -1;  // -1: top level
    ItemState State;
    bool Visible = true;
    std::vector<ItemId> Children;
  };
  struct Op {
    std::string Text;  // "SetIcon kelo-idle symbolic", "Hide 3", ...
    std::thread::id Thread;
  };

  FakeShell() = default;
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  void Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void SetIcon(Icon icon, bool symbolic) override;
  void SetTooltip(std::string_view text) override;
  ItemId AddItem(std::string_view title, std::string_view tooltip) override;
  ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
  void UpdateItem(ItemId item, const ItemState& state) override;
  void Hide(ItemId item) override;
  void Show(ItemId item) override;
  bool WaitClick(ItemId item) override;
  void Quit() override;

  // --- for tests ---

  // Ends the loop as Quit does, without counting as a Quit call.
  void End();
  // Clicks item now: true when a listener took the click, false when dropped.
  bool Click(ItemId item);
  // Waits up to timeout for a listener on item, then clicks it.
  bool ClickWhenWaited(ItemId item, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits up to timeout until pred holds; pred is checked after every operation.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Runs before each operation is recorded, outside the shell's lock, with
  // the operation's text; a test may block in it to hold the caller there.
  void SetHook(std::function<void(const std::string&)> hook);

  std::vector<Op> Ops() const;
  std::vector<std::string> OpTexts() const;
  // The first item whose title starts with prefix, top level before sub-items.
  std::optional<Item> Find(std::string_view prefix) const;
  Item Get(ItemId item) const;
  std::vector<Item> Items() const;  // in the order added
  Icon CurrentIcon() const;
  bool IconSymbolic() const;
  std::string Tooltip() const;
  int QuitCalls() const;
  bool Ended() const;

 private:
  // Records op unless the loop has ended; false when it has.
  bool record(std::string op);
  void changed();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Op> ops_;                           // guarded by mu_
  std::vector<Item> items_;                       // guarded by mu_; index == ItemId
  Icon icon_ = Icon::Idle;                        // guarded by mu_
  bool symbolic_ = false;                         // guarded by mu_
  std::string tooltip_;                           // guarded by mu_
  int quitCalls_ = 0;                             // guarded by mu_
  bool ended_ = false;                            // guarded by mu_
  std::function<void(const std::string&)> hook_;  // guarded by mu_
  ClickQueues clicks_;
};

}  // namespace tray
