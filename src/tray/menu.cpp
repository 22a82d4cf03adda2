/*
 * Builds the tray menu on a shell, keeps its own record of each item, and turns clicks into saved
 * settings or calls into the app. Menu::Run gives the shell a ready callback that builds the whole
 * menu under one mutex and then starts onReady on a detached thread. Clicks are served by one
 * thread per listened item; the handlers for choices take the mutex, change the records, push them
 * to the shell and save the setting. The public setters take the same mutex and leave the menu
 * alone until it is built. Destroying the menu joins the click threads, so the shell's loop must
 * have ended by then.
 */
#include "tray/menu.h"

#include <array>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "hotkey/keys.h"
#include "tray/shell.h"

namespace tray {
namespace {

struct Choice {
  std::string_view Code, Name;
};

// The position in this table ties a sub-item to its entry: build adds the sub-items in this order,
// and chooseLanguage(i) reads Code and Name back from entry i. Code is what the settings hold.
constexpr std::array<Choice, 12> kLanguages = {{
    {"en", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"nl", "Dutch"},
    {"ja", "Japanese"},
    {"zh", "Chinese"},
    {"ko", "Korean"},
    {"ar", "Arabic"},
    {"hi", "Hindi"},
}};

constexpr std::array<Choice, 2> kModes = {{{"normal", "Speech"}, {"legal", "Legal"}}};

// This limit counts bytes, the two below count characters; cutSignInError and oneLine measure
// accordingly.
constexpr size_t kMaxSignInErrorBytes = 80;
constexpr size_t kMaxFailureChars = 80;
constexpr size_t kRecentChars = 40;

constexpr std::string_view kContinueTitle = "Continue where the cursor is";

// The host of a URL without its port ("https://u@portal.example:8443/x" gives
// "portal.example"); the text itself when it has no host.
std::string hostOf(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it ends at the ']' and not at the first ':';
  // "[::1]:8443" gives "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close != std::string_view::npos) return std::string(rest.substr(1, close - 1));
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  return rest.empty() ? std::string(url) : std::string(rest);
}

// At most 80 bytes: a longer text keeps the longest beginning of at most 79
// bytes that ends on a character boundary, then "…".
std::string cutSignInError(std::string_view msg) {
  if (msg.size() <= kMaxSignInErrorBytes) return std::string(msg);
  size_t keep = 0;
  // Each pass takes one whole character of n bytes and stops before the one that would pass byte
  // 79. With 78 bytes kept and a two-byte character next, 78 + 2 = 80 is too much, so 78 stay.
  while (keep < msg.size()) {
    size_t n = base::utf8::Decode(msg.substr(keep)).second;
    if (keep + n > kMaxSignInErrorBytes - 1) break;
    keep += n;
  }
  return std::string(msg.substr(0, keep)) + "…";
}

// One line of at most width characters: line breaks and tabs become spaces
// (runs of them one), other controls go, a longer text ends in "…".
std::string oneLine(std::string_view s, size_t width) {
  std::string flat;
  // Going byte by byte is enough, since these four ASCII characters cannot occur inside a longer
  // UTF-8 sequence. Breaks become spaces before StripControls runs, which keeps the words on
  // either side apart.
  for (char c : s) {
    bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!space) {
      flat += c;
    } else if (!flat.empty() && flat.back() != ' ') {
      flat += ' ';
    }
  }
  // From here the length counts code points, not bytes. Trailing spaces go only after the
  // controls, because a text ending in a space and a control ends in the space once the control is
  // gone.
  std::u32string runes = base::utf8::ToRunes(base::text::StripControls(flat));
  while (!runes.empty() && runes.back() == U' ') runes.pop_back();
  // The ellipsis takes one of the places: at width 40, 41 characters become 39 and "…". The width
  // must be at least 1, or width - 1 wraps around.
  if (runes.size() > width) {
    runes.resize(width - 1);
    runes += U'…';
  }
  return base::utf8::FromRunes(runes);
}

}  // namespace

struct Menu::Impl {
  // The menu's own copy of what the shell was last told. UpdateItem sends a whole State, so a
  // change edits this copy and pushes all of it; visibility goes separately, through Show and
  // Hide.
  struct Item {
    ItemId Id = -1;
    ItemState State;
  };

  Impl(MenuShell& s, std::shared_ptr<config::Config> c, std::string url)
      : shell(s), settings(std::move(c)), portalURL(std::move(url)) {}

  // The threads use this object, so they are joined before its members go. A looping listener ends
  // only when WaitClick returns false, and a running handler is waited for; the menu must
  // therefore not be destroyed on a listener thread, which cannot join itself.
  ~Impl() {
    for (std::thread& t : listeners) t.join();
  }

  // Kept by reference: the shell must outlive the menu and its listeners.
  MenuShell& shell;
  const std::shared_ptr<config::Config> settings;
  const std::string portalURL;

  // Held for each update and for the whole build, so that updates never
  // interleave and one that comes during the build applies after it. Taken
  // before the settings' lock when a choice is saved; never held while a
  // callback of the app runs.
  std::mutex mu;
  // Set once the items exist, within the lock that build holds throughout, so a setter finds
  // either no menu or a complete one.
  bool built = false;  // guarded by mu
  Item email, signIn, signOut, signInError, portal, status, failure, permsHeader,
      grantAccessibility, grantMicrophone, recent, recentNone, clearHistory, language, mode,
      continueText, hotkeyItem, quit;                    // guarded by mu
  std::vector<Item> languages, modes, hotkeys, recents;  // guarded by mu
  // An id of 0 marks an empty slot.
  std::vector<int64_t> recentIDs;                        // guarded by mu; one per entry of recents
  bool historyShown = false;                             // guarded by mu

  // Written by the build thread only; joined when the menu goes.
  std::vector<std::thread> listeners;

  Item add(std::string_view title, std::string_view tooltip) {
    Item it;
    it.State.Title = std::string(title);
    it.State.Tooltip = std::string(tooltip);
    it.Id = shell.AddItem(title, tooltip);
    return it;
  }
  Item addSub(const Item& parent, std::string_view title, std::string_view tooltip) {
    Item it;
    it.State.Title = std::string(title);
    it.State.Tooltip = std::string(tooltip);
    it.Id = shell.AddSubItem(parent.Id, title, tooltip);
    return it;
  }
  void update(const Item& it) { shell.UpdateItem(it.Id, it.State); }
  void disable(Item& it) {
    it.State.Disabled = true;
    update(it);
  }

  // A listener: each click runs the handler to its end before the next wait,
  // so clicks that come meanwhile are dropped by the shell.
  void listen(const Item& it, std::function<void()> handler) {
    // The thread takes the id by value, not the record, so it never reads an Item without the
    // lock.
    ItemId id = it.Id;
    listeners.emplace_back([this, id, h = std::move(handler)] {
      while (shell.WaitClick(id)) h();
    });
  }

  // A submenu of choices, the current one checked; the title shows the
  // current choice's name, or its code when no choice has it.
  template <typename Range, typename NameOf, typename TipOf, typename CodeOf>
  std::vector<Item> addChoices(Item& parent, std::string_view prefix, const Range& choices,
                               std::string_view current, NameOf name, TipOf tooltip, CodeOf code) {
    std::vector<Item> subs;
    // Starts as the code and stays so when no entry matches: a saved "sv", which kLanguages lacks,
    // gives the title "Language: sv" and no check mark.
    std::string shown(current);
    for (const auto& c : choices) {
      Item sub = addSub(parent, name(c), tooltip(c));
      if (code(c) == current) {
        sub.State.Checked = true;
        update(sub);
        shown = std::string(name(c));
      }
      subs.push_back(std::move(sub));
    }
    parent.State.Title = std::string(prefix) + shown;
    update(parent);
    return subs;
  }

  // Checks entry i alone and shows its name in the parent's title.
  void choose(std::vector<Item>& subs, size_t i, Item& parent, std::string_view prefix) {
    // All entries are cleared, the chosen one too, before one is checked, so two are never checked
    // at once. For the twelve languages that is 12 updates, one for the check and one for the
    // title, 14 in all.
    for (Item& s : subs) {
      s.State.Checked = false;
      update(s);
    }
    subs[i].State.Checked = true;
    update(subs[i]);
    parent.State.Title = std::string(prefix) + subs[i].State.Title;
    update(parent);
  }

  void build(const AuthCallbacks& auth, const PermissionCallbacks& perms,
             const std::function<void()>& onQuit, const HistoryCallbacks& history) {
    // Some listeners start while the build goes on. A choice clicked that early waits for this
    // lock in its handler, and so finds the item vectors filled.
    std::lock_guard l(mu);
    shell.SetIcon(IconFor(Status::Idle), true);
    shell.SetTooltip(Text(Status::Idle));

    // Items are added now at their place in the menu, and those not wanted yet are hidden; later
    // updates only change, show or hide them.
    email = add("", "");
    disable(email);
    shell.Hide(email.Id);
    signIn = add("Sign in to Talvern…", "Authenticate to start dictating");
    signOut = add("Sign out", "");
    shell.Hide(signOut.Id);
    signInError = add("", "");
    disable(signInError);
    shell.Hide(signInError.Id);
    portal = add("Open user portal", "Open " + hostOf(portalURL) + " in your browser");
    // An empty callback gets no listener, since calling an empty std::function would throw on the
    // listener's thread.
    if (auth.OnOpenPortal) listen(portal, auth.OnOpenPortal);

    shell.AddSeparator();
    status = add(Text(Status::Idle), "");
    disable(status);
    failure = add("", "");
    disable(failure);
    shell.Hide(failure.Id);
    permsHeader = add("Kelo needs desktop permissions to run", "");
    disable(permsHeader);
    shell.Hide(permsHeader.Id);
    grantAccessibility =
        add("Enable input control",
            "Required to detect the push-to-talk hotkey and inject transcribed text");
    shell.Hide(grantAccessibility.Id);
    grantMicrophone = add("Set up a microphone", "Required to capture audio for dictation");
    shell.Hide(grantMicrophone.Id);
    if (perms.OnOpenAccessibility) listen(grantAccessibility, perms.OnOpenAccessibility);
    if (perms.OnOpenMicrophone) listen(grantMicrophone, perms.OnOpenMicrophone);
    buildHistory(history);

    auto choiceName = [](const Choice& c) { return c.Name; };
    auto choiceCode = [](const Choice& c) { return c.Code; };
    auto noTooltip = [](const Choice&) { return std::string_view(); };

    shell.AddSeparator();
    language = add("Language: ", "Select transcription language");
    languages = addChoices(language, "Language: ", kLanguages, settings->GetLanguage(), choiceName,
                           choiceCode, choiceCode);

    shell.AddSeparator();
    mode = add("Mode: ", "Select formatting mode");
    modes = addChoices(mode, "Mode: ", kModes, settings->GetFormattingMode(), choiceName, noTooltip,
                       choiceCode);
    for (size_t i = 0; i < modes.size(); ++i) listen(modes[i], [this, i] { chooseMode(i); });
    // AddCheckItem is given only the two texts; the saved on or off state reaches the shell with
    // the update that follows.
    continueText.State = {std::string(kContinueTitle),
                          "Start each dictation with a space and a capital only where the text "
                          "before the cursor asks for them",
                          false, settings->GetContinueText()};
    continueText.Id = shell.AddCheckItem(continueText.State.Title, continueText.State.Tooltip);
    update(continueText);
    listen(continueText, [this] { toggleContinueText(); });

    // Dictation follows a new choice by itself (after the dictation that runs).
    shell.AddSeparator();
    hotkeyItem = add("Push-to-talk key: ", "Select the key to hold while speaking");
    auto keyName = [](const hotkey::Key& k) { return k.Name; };
    auto keyTooltip = [](const hotkey::Key&) { return std::string_view(); };
    // A key's name serves as its code too, so the saved key is matched by Name.
    hotkeys = addChoices(hotkeyItem, "Push-to-talk key: ", hotkey::Keys(),
                         settings->GetHotkey().Name, keyName, keyTooltip, keyName);
    for (size_t i = 0; i < hotkeys.size(); ++i) listen(hotkeys[i], [this, i] { chooseHotkey(i); });

    shell.AddSeparator();
    quit = add("Quit Kelo", "Stop Kelo");

    for (size_t i = 0; i < languages.size(); ++i) {
      listen(languages[i], [this, i] { chooseLanguage(i); });
    }
    if (auth.OnSignIn) listen(signIn, auth.OnSignIn);
    if (auth.OnSignOut) listen(signOut, auth.OnSignOut);
    ItemId quitId = quit.Id;
    // Not a loop: one click is taken, and onQuit returns before the shell is asked to quit. When
    // the loop ends some other way, WaitClick returns false and onQuit is not called.
    listeners.emplace_back([this, quitId, onQuit] {
      if (!shell.WaitClick(quitId)) return;
      if (onQuit) onQuit();
      shell.Quit();
    });

    // The status must come before the address: NeedsReauth hides the address line, and setEmail
    // then shows it again with the account that has expired.
    built = true;
    setStatus(auth.InitialStatus);
    if (!auth.InitialEmail.empty()) setEmail(auth.InitialEmail);
  }

  // Slots filled by SetRecentDictations, hidden while empty; the last says
  // there is nothing yet.
  void buildHistory(const HistoryCallbacks& history) {
    // The items are added even when the history is off, so the ids of the items after them do not
    // depend on it. The early return below leaves them without listeners.
    historyShown = history.Enabled;
    recent = add("Recent dictations", "Copy a recent dictation to the clipboard");
    for (size_t i = 0; i < kRecentShown; ++i) {
      recents.push_back(addSub(recent, "", ""));
      shell.Hide(recents.back().Id);
    }
    recentIDs.assign(kRecentShown, 0);
    recentNone = addSub(recent, "No dictations yet", "");
    disable(recentNone);
    clearHistory = add("Clear history", "Remove every dictation from the history");
    if (!historyShown) {
      shell.Hide(recent.Id);
      shell.Hide(clearHistory.Id);
      return;
    }
    if (history.OnCopy) {
      for (size_t i = 0; i < kRecentShown; ++i) {
        listen(recents[i], [this, i, onCopy = history.OnCopy] {
          // The id is copied out under the lock and onCopy runs without it. If onCopy led to a
          // setter of this menu while the lock was held, the thread would wait for itself.
          int64_t id = 0;
          {
            std::lock_guard l(mu);
            id = recentIDs[i];
          }
          if (id != 0) onCopy(id);
        });
      }
    }
    if (history.OnClear) listen(clearHistory, history.OnClear);
  }

  void chooseLanguage(size_t i) {
    // The lock covers the save as well, so two choices are shown and saved in the same order. A
    // failed save is only logged; the menu keeps the new choice.
    std::lock_guard l(mu);
    choose(languages, i, language, "Language: ");
    if (auto st = settings->SetLanguage(std::string(kLanguages[i].Code)); !st) {
      base::Logf("save language: {}", st.error().message());
    }
    base::Logf("language set to {}", kLanguages[i].Name);
  }

  void chooseMode(size_t i) {
    std::lock_guard l(mu);
    choose(modes, i, mode, "Mode: ");
    if (auto st = settings->SetFormattingMode(std::string(kModes[i].Code)); !st) {
      base::Logf("save formatting mode: {}", st.error().message());
    }
    base::Logf("formatting mode set to {}", kModes[i].Name);
  }

  void toggleContinueText() {
    std::lock_guard l(mu);
    // The new value comes from the menu's own record, not from the settings.
    const bool on = !continueText.State.Checked;
    continueText.State.Checked = on;
    update(continueText);
    if (auto st = settings->SetContinueText(on); !st) {
      base::Logf("save continue where the cursor is: {}", st.error().message());
    }
    base::Logf("continue where the cursor is: {}", on ? "on" : "off");
  }

  void chooseHotkey(size_t i) {
    std::lock_guard l(mu);
    choose(hotkeys, i, hotkeyItem, "Push-to-talk key: ");
    // Relies on Keys() having the same order as when build made the sub-items.
    const hotkey::Key& key = hotkey::Keys()[i];
    if (auto st = settings->SetHotkey(key); !st) {
      base::Logf("save push-to-talk key: {}", st.error().message());
    }
    base::Logf("push-to-talk key set to {}", key.Name);
  }

  // The callers below hold mu and have checked built.
  void setStatus(Status s) {
    base::Logf("[lifecycle] tray.SetStatus({})", Name(s));
    shell.SetIcon(IconFor(s), true);
    shell.SetTooltip(Text(s));
    status.State.Title = std::string(Text(s));
    update(status);
    // A status not named here counts as signed in. Each branch but the first makes three shell
    // calls, so with the three above a status change is six operations in a row.
    switch (s) {
      case Status::NeedsPermissions:
        return;  // the sign-in items keep their state
      case Status::Unauthenticated:
      case Status::NeedsReauth:
        shell.Show(signIn.Id);
        shell.Hide(signOut.Id);
        shell.Hide(email.Id);
        return;
      default:
        shell.Hide(signIn.Id);
        shell.Show(signOut.Id);
        shell.Show(email.Id);
    }
  }

  void setEmail(const std::string& address) {
    email.State.Title = address;
    update(email);
    shell.Show(email.Id);
  }
};

Menu::Menu(MenuShell& shell, std::shared_ptr<config::Config> settings, std::string portalURL)
    : impl_(std::make_unique<Impl>(shell, std::move(settings), std::move(portalURL))) {}

Menu::~Menu() = default;

void Menu::Run(AuthCallbacks auth, PermissionCallbacks perms, std::function<void()> onReady,
               std::function<void()> onQuit, HistoryCallbacks history) {
  impl_->shell.Run(
      [this, auth = std::move(auth), perms = std::move(perms), onReady = std::move(onReady),
       onQuit = std::move(onQuit), history = std::move(history)] {
        // By the time onReady starts, build has released the lock and set built, so updates made
        // from onReady take effect. Whatever onReady refers to must live as long as its detached
        // thread.
        impl_->build(auth, perms, onQuit, history);
        // It may never return (the app's dictation runs in it), so nobody waits for it.
        if (onReady) std::thread(onReady).detach();
      },
      [] {});
}

void Menu::SetStatus(Status s) {
  std::lock_guard l(impl_->mu);
  // A status that comes too early is logged and dropped, not kept for later; the menu starts from
  // InitialStatus instead.
  if (!impl_->built) {
    base::Logf("[lifecycle] tray.SetStatus({})", Name(s));
    return;
  }
  impl_->setStatus(s);
}

void Menu::SetMissingPermissions(bool accessibility, bool microphone) {
  std::lock_guard l(impl_->mu);
  base::Logf("[lifecycle] tray.SetMissingPermissions(accessibility={} mic={})",
             base::FormatBool(accessibility), base::FormatBool(microphone));
  if (!impl_->built) return;
  auto showIf = [&](const Impl::Item& it, bool shown) {
    if (shown) {
      impl_->shell.Show(it.Id);
    } else {
      impl_->shell.Hide(it.Id);
    }
  };
  showIf(impl_->permsHeader, accessibility || microphone);
  showIf(impl_->grantAccessibility, accessibility);
  showIf(impl_->grantMicrophone, microphone);
}

void Menu::SetEmail(const std::string& email) {
  std::lock_guard l(impl_->mu);
  // An empty address leaves the old one in place, shown or hidden as it was.
  if (!impl_->built || email.empty()) return;
  impl_->setEmail(email);
}

void Menu::SetSignInError(const std::string& message) {
  std::lock_guard l(impl_->mu);
  if (!impl_->built) return;
  Impl::Item& line = impl_->signInError;
  if (message.empty()) {
    base::LogLine("[lifecycle] tray.SetSignInError: cleared");
    line.State.Title.clear();
    impl_->update(line);
    impl_->shell.Hide(line.Id);
    return;
  }
  std::string shown = cutSignInError(message);
  base::Logf("[lifecycle] tray.SetSignInError: {}", base::Quote(shown));
  line.State.Title = "Sign-in failed: " + shown;
  impl_->update(line);
  impl_->shell.Show(line.Id);
}

void Menu::SetLastFailure(const std::string& cause) {
  std::lock_guard l(impl_->mu);
  if (!impl_->built) return;
  Impl::Item& line = impl_->failure;
  std::string shown = oneLine(cause, kMaxFailureChars);
  // Tested after oneLine, so a cause of nothing but controls clears the line too. An empty title
  // means the line is already hidden; clearing it again sends and logs nothing.
  if (shown.empty()) {
    if (line.State.Title.empty()) return;
    base::LogLine("[lifecycle] tray.SetLastFailure: cleared");
    line.State.Title.clear();
    impl_->update(line);
    impl_->shell.Hide(line.Id);
    return;
  }
  base::Logf("[lifecycle] tray.SetLastFailure: {}", base::Quote(shown));
  line.State.Title = "Last failure: " + shown;
  impl_->update(line);
  impl_->shell.Show(line.Id);
}

void Menu::SetRecentDictations(const std::vector<RecentDictation>& recent) {
  std::lock_guard l(impl_->mu);
  if (!impl_->built || !impl_->historyShown) return;
  // Goes over the slots, not over the input: with two dictations, slots 0 and 1 are filled while 2
  // to 4 get id 0 and are hidden. Id and title change under one lock, so a click handler never
  // reads an id from a half-done update.
  for (size_t i = 0; i < kRecentShown; ++i) {
    Impl::Item& slot = impl_->recents[i];
    if (i < recent.size()) {
      impl_->recentIDs[i] = recent[i].ID;
      slot.State.Title = oneLine(recent[i].Text, kRecentChars);
      impl_->update(slot);
      impl_->shell.Show(slot.Id);
    } else {
      impl_->recentIDs[i] = 0;
      slot.State.Title.clear();
      impl_->update(slot);
      impl_->shell.Hide(slot.Id);
    }
  }
  if (recent.empty()) {
    impl_->shell.Show(impl_->recentNone.Id);
  } else {
    impl_->shell.Hide(impl_->recentNone.Id);
  }
}

}  // namespace tray
