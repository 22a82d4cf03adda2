/*
 * Drives the menu through a recording shell and checks what the shell was told, what was logged
 * and what was saved. The fixture gives each test its own settings folder, runs Menu::Run on a
 * loop thread and waits for onReady before the test goes on. Tests then call setters directly or
 * click items; a click is handled on a listener thread, so its effects are waited for, mostly
 * through the log line the handler writes last. Items without a title are reached by id, which
 * follows the order of adding: 0 is the address, 3 the sign-in error, 5 the status and 6 the last
 * failure.
 */
#include "tray/menu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "tray/fake_shell.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a check on its content fails instead of
// throwing.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A gate one thread waits at until another opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The flag is tested under the lock, so an Open that came first is not missed and the gate stays
  // open for later waits. The timeout turns a handler that never arrives into a failed check
  // instead of a hang.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Leaves the callbacks empty, so the sign-in, sign-out and portal items get no listeners unless a
// test sets them.
AuthCallbacks authFor(Status s, std::string email = "") {
  AuthCallbacks a;
  a.InitialStatus = s;
  a.InitialEmail = std::move(email);
  return a;
}

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate folders;
    // remove_all clears what an earlier run with the same name left. The settings file itself is
    // not created here.
    dir_ = fs::temp_directory_path() /
           ("kelo-tray-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "config.json";
  }

  void TearDown() override {
    // The order matters. End lets Run return and WaitClick give up, the loop thread is joined
    // while the menu it uses still exists, the menu then joins its listeners, and only after that
    // is the folder removed, when no handler can still save into it.
    shell().End();
    if (loop_.joinable()) loop_.join();
    menu_.reset();
    fs::remove_all(dir_);
  }

  void loadSettings(std::string_view text = "") {
    // The temporary stream is closed at the end of this statement, so LoadFile reads the whole
    // text. Without text no file is written, and loading must succeed all the same.
    if (!text.empty()) std::ofstream(file_) << text;
    auto c = config::LoadFile(file_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    settings_ = std::move(*c);
  }

  // Runs the menu on a loop thread and waits for onReady.
  void start(AuthCallbacks auth, PermissionCallbacks perms = {}, std::function<void()> onQuit = {},
             HistoryCallbacks history = {}) {
    // Settings a test has loaded itself are kept; FailedSaveIsLoggedAndTheChoiceStands needs this,
    // as its folder is gone by now.
    if (!settings_) loadSettings();
    // The address carries a user, a password, a port and a path, so that the portal's tooltip
    // shows whether hostOf removes them all.
    menu_ =
        std::make_unique<Menu>(shell(), settings_, "https://u:pw@portal.talvern.example:8443/me");
    loop_ = std::thread([this, auth = std::move(auth), perms = std::move(perms),
                         onQuit = std::move(onQuit), history = std::move(history)] {
      menu_->Run(
          auth, perms,
          [this] {
            // Written before the atomic flag is set, so a test that has seen ready_ can read it
            // without a lock.
            readyThread_ = std::this_thread::get_id();
            ready_ = true;
          },
          onQuit, history);
    });
    ASSERT_TRUE(shell().WaitFor([&] { return ready_.load(); }));
  }

  FakeShell::Item item(std::string_view title) {
    // Find goes by prefix, so "Language: " finds the item whatever choice its title shows. A
    // missing item fails the test and yields a default record with id -1, which lets the remaining
    // checks run.
    auto it = shell().Find(title);
    EXPECT_TRUE(it.has_value()) << "no item " << title;
    return it.value_or(FakeShell::Item{});
  }
  bool visible(std::string_view title) { return item(title).Visible; }
  ItemId id(std::string_view title) { return item(title).Id; }

  // Titles of the sub-items of parent that carry a check mark.
  std::vector<std::string> checked(std::string_view parent) {
    std::vector<std::string> out;
    for (ItemId c : item(parent).Children) {
      if (shell().Get(c).State.Checked) out.push_back(shell().Get(c).State.Title);
    }
    return out;
  }

  fs::path dir_, file_;
  std::shared_ptr<config::Config> settings_;
  FakeShell& shell() { return *shell_; }
  // Ends the loop and starts again with a new shell.
  void reset() {
    // TearDown comes first because the old menu holds a reference to the old shell. ready_ must go
    // back to false, or the next start would return before its menu is built.
    TearDown();
    SetUp();
    shell_ = std::make_unique<FakeShell>();
    settings_.reset();
    ready_ = false;
  }

  // Declared before menu_ and so destroyed after it, as the menu uses the shell until its
  // listeners are joined.
  std::unique_ptr<FakeShell> shell_ = std::make_unique<FakeShell>();
  std::unique_ptr<Menu> menu_;
  std::thread loop_;
  std::atomic<bool> ready_{false};
  std::thread::id readyThread_;
};

TEST_F(MenuTest, BuildsTheLayoutWithItsInitialStates) {
  start(authFor(Status::Unauthenticated));

  struct Row {
    std::string title, tooltip;
    bool visible, disabled;
    size_t children;
  };
  // Top-level items in order; "-" marks a separator.
  std::vector<Row> want = {
      {"", "", false, true, 0},
      {"Sign in to Talvern…", "Authenticate to start dictating", true, false, 0},
      {"Sign out", "", false, false, 0},
      {"", "", false, true, 0},
      {"Open user portal", "Open portal.talvern.example in your browser", true, false, 0},
      {"Kelo — sign in required", "", true, true, 0},
      {"", "", false, true, 0},
      {"Kelo needs desktop permissions to run", "", false, true, 0},
      {"Enable input control",
       "Required to detect the push-to-talk hotkey and inject transcribed text", false, false, 0},
      {"Set up a microphone", "Required to capture audio for dictation", false, false, 0},
      // Hidden: the history is off.
      {"Recent dictations", "Copy a recent dictation to the clipboard", false, false, 6},
      {"Clear history", "Remove every dictation from the history", false, false, 0},
      {"Language: English", "Select transcription language", true, false, 12},
      {"Mode: Speech", "Select formatting mode", true, false, 2},
      {"Continue where the cursor is",
       "Start each dictation with a space and a capital only where the text before the cursor "
       "asks for them",
       true, false, 0},
      {"Push-to-talk key: Right Alt", "Select the key to hold while speaking", true, false,
       hotkey::Keys().size()},
      {"Quit Kelo", "Stop Kelo", true, false, 0},
  };
  // Sub-items are left out here; their number is checked through Children. The history's six are
  // the five slots and the line for an empty history.
  std::vector<FakeShell::Item> top;
  for (const auto& it : shell().Items()) {
    if (it.Parent < 0) top.push_back(it);
  }
  ASSERT_EQ(top.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ(top[i].State.Title, want[i].title);
    EXPECT_EQ(top[i].State.Tooltip, want[i].tooltip);
    EXPECT_EQ(top[i].Visible, want[i].visible);
    EXPECT_EQ(top[i].State.Disabled, want[i].disabled);
    EXPECT_FALSE(top[i].State.Checked);
    EXPECT_EQ(top[i].Children.size(), want[i].children);
  }

  // Separators sit between the groups: after the portal, the permissions,
  // the language, the mode with the continue switch, and the key.
  auto ops = shell().OpTexts();
  std::vector<std::string> order;
  for (const auto& op : ops) {
    if (op == "AddSeparator") order.push_back("-");
    // The id is the word after "AddItem ", which is 8 characters long.
    if (op.starts_with("AddItem")) order.push_back(op.substr(8, op.find(' ', 8) - 8));
  }
  // Ids count sub-items too. The history parent is 10 with 11 to 16 under it and 17 after it;
  // language is 18 with 19 to 30; mode is 31 with 32 and 33; the continue switch is 34 and the key
  // item 35. The keys start at 36, so Quit comes at 36 plus their number.
  const std::string quit = std::to_string(36 + hotkey::Keys().size());
  EXPECT_EQ(order, (std::vector<std::string>{"0",  "1",  "2", "3",  "4",  "-", "5",  "6",
                                             "7",  "8",  "9", "10", "17", "-", "18", "-",
                                             "31", "34", "-", "35", "-",  quit}));

  auto lang = item("Language: ");
  std::vector<std::string> names, tips;
  for (ItemId c : lang.Children) {
    names.push_back(shell().Get(c).State.Title);
    tips.push_back(shell().Get(c).State.Tooltip);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"English", "French", "German", "Spanish", "Italian",
                                             "Portuguese", "Dutch", "Japanese", "Chinese", "Korean",
                                             "Arabic", "Hindi"}));
  EXPECT_EQ(tips, (std::vector<std::string>{"en", "fr", "de", "es", "it", "pt", "nl", "ja", "zh",
                                            "ko", "ar", "hi"}));
  EXPECT_EQ(checked("Language: "), std::vector<std::string>{"English"});
  EXPECT_EQ(checked("Mode: "), std::vector<std::string>{"Speech"});
  EXPECT_EQ(shell().Get(item("Mode: ").Children[1]).State.Title, "Legal");
  EXPECT_EQ(shell().Get(item("Mode: ").Children[1]).State.Tooltip, "");
  EXPECT_EQ(checked("Push-to-talk key: "), std::vector<std::string>{"Right Alt"});

  EXPECT_EQ(shell().CurrentIcon(), Icon::SignedOut);
  EXPECT_TRUE(shell().IconSymbolic());
  EXPECT_EQ(shell().Tooltip(), "Kelo — sign in required");
  // The build starts from Idle's picture before applying the initial status.
  EXPECT_EQ(ops[1], "SetIcon kelo-idle symbolic");
  EXPECT_EQ(ops[2], "SetTooltip Kelo — idle");
  // A default thread id means no thread, so this proves that onReady stored its own; the next
  // check proves that it did not run on the loop's thread.
  EXPECT_NE(readyThread_, std::thread::id());
  EXPECT_NE(readyThread_, loop_.get_id());
}

TEST_F(MenuTest, InitialStatusAndAddressDecideTheSignInItems) {
  struct Case {
    Status status;
    std::string email;
    bool signIn, signOut, email_shown;
  };
  // The Error row has no address, yet its line is visible: a signed-in status shows the line, and
  // an empty InitialEmail only means that setEmail is not called.
  const Case cases[] = {
      {Status::Idle, "ada@example.com", false, true, true},
      {Status::Unauthenticated, "", true, false, false},
      // The expired account's address is hidden by the status, then shown by SetEmail.
      {Status::NeedsReauth, "ada@example.com", true, false, true},
      // NeedsPermissions leaves the items as built.
      {Status::NeedsPermissions, "", true, false, false},
      {Status::Error, "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.status)));
    reset();
    start(authFor(c.status, c.email));
    EXPECT_EQ(visible("Sign in to Talvern…"), c.signIn);
    EXPECT_EQ(visible("Sign out"), c.signOut);
    EXPECT_EQ(shell().Get(0).Visible, c.email_shown);
    EXPECT_EQ(shell().Get(0).State.Title, c.email);
    // The prefix with its dash finds the status line and passes over "Kelo needs desktop
    // permissions to run".
    EXPECT_EQ(item("Kelo — ").State.Title, Text(c.status));
    EXPECT_EQ(shell().CurrentIcon(), IconFor(c.status));
  }
}

TEST_F(MenuTest, SetStatusShowsEveryStatus) {
  testsupport::LogCapture log;
  start(authFor(Status::Idle, "ada@example.com"));
  // Indexed by the numeric value of Status, so a status that is added or moved needs this table
  // and the loop's bound changed with it.
  const Icon icons[] = {Icon::Idle,      Icon::Recording, Icon::Transcribing, Icon::Polishing,
                        Icon::SignedOut, Icon::SignedOut, Icon::Warning,      Icon::Warning};
  for (int i = 0; i < 8; ++i) {
    auto s = static_cast<Status>(i);
    SCOPED_TRACE(std::string(Name(s)));
    // Going through Idle first gives each status the same start. NeedsPermissions does not touch
    // the sign-in items, so it would otherwise show whatever the status before it had left.
    menu_->SetStatus(Status::Idle);
    menu_->SetStatus(s);
    EXPECT_EQ(shell().CurrentIcon(), icons[i]);
    EXPECT_TRUE(shell().IconSymbolic());
    EXPECT_EQ(shell().Tooltip(), Text(s));
    EXPECT_EQ(item("Kelo — ").State.Title, Text(s));
    bool signedOut = s == Status::Unauthenticated || s == Status::NeedsReauth;
    // NeedsPermissions after Idle keeps the signed-in items.
    EXPECT_EQ(visible("Sign in to Talvern…"), signedOut);
    EXPECT_EQ(visible("Sign out"), !signedOut);
    EXPECT_EQ(visible("ada@example.com"), !signedOut);
    EXPECT_TRUE(log.Has("[lifecycle] tray.SetStatus(" + std::string(Name(s)) + ")\n"));
  }
}

TEST_F(MenuTest, UpdatesBeforeTheBuildChangeNothing) {
  loadSettings();
  // Run is never called here, so no item exists and a single recorded operation means that a
  // setter skipped its check.
  menu_ = std::make_unique<Menu>(shell(), settings_, "https://portal.example");
  menu_->SetStatus(Status::Recording);
  menu_->SetMissingPermissions(true, true);
  menu_->SetEmail("ada@example.com");
  menu_->SetSignInError("boom");
  menu_->SetLastFailure("boom");
  menu_->SetRecentDictations({{1, "hello"}});
  EXPECT_TRUE(shell().OpTexts().empty());
}

TEST_F(MenuTest, SignInErrorIsCutAt80BytesOnACharacterBoundary) {
  testsupport::LogCapture log;
  start(authFor(Status::Unauthenticated));
  const std::string a79(79, 'a');
  struct Case {
    std::string message, shown;
  };
  // The limit is 80 bytes, and a longer text keeps at most 79. 80 bytes pass whole, 81 are cut to
  // 79; 75 + 4 = 79 keeps the four-byte character, while 76 + 4 = 80 drops it.
  const Case cases[] = {
      {std::string(80, 'x'), std::string(80, 'x')},
      {a79 + "yz", a79 + "…"},
      // "é" would take bytes 79 and 80: the whole character goes.
      {std::string(78, 'a') + "é" + "tail", std::string(78, 'a') + "…"},
      // A four-byte character ending exactly at byte 79 stays.
      {std::string(75, 'a') + "😀" + "tail", std::string(75, 'a') + "😀…"},
      {std::string(76, 'a') + "😀" + "tail", std::string(76, 'a') + "…"},
      // A stray byte counts as one character.
      {std::string(78, 'a') + "\xff\xfe" + "tail", std::string(78, 'a') + "\xff…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    menu_->SetSignInError(c.message);
    // Looked up by id, since the title is empty until the first error.
    auto line = shell().Get(3);
    EXPECT_EQ(line.State.Title, "Sign-in failed: " + c.shown);
    EXPECT_TRUE(line.Visible);
    EXPECT_TRUE(line.State.Disabled);
  }
  EXPECT_TRUE(log.Has("[lifecycle] tray.SetSignInError: \"" + a79 + "…\"\n"));
  EXPECT_TRUE(log.Has("[lifecycle] tray.SetSignInError: \"" + std::string(78, 'a') + "\\xff…\"\n"))
      << "the log line escapes what it cannot print";

  menu_->SetSignInError("");
  EXPECT_EQ(shell().Get(3).State.Title, "");
  EXPECT_FALSE(shell().Get(3).Visible);
  EXPECT_TRUE(log.Has("[lifecycle] tray.SetSignInError: cleared\n"));
}

TEST_F(MenuTest, EmptyAddressKeepsTheOldOneHidden) {
  start(authFor(Status::Idle, "ada@example.com"));
  // Hides the address without clearing it. The empty SetEmail must then neither erase nor show it,
  // and a return to Idle brings the old address back.
  menu_->SetStatus(Status::Unauthenticated);
  menu_->SetEmail("");
  EXPECT_EQ(shell().Get(0).State.Title, "ada@example.com");
  EXPECT_FALSE(shell().Get(0).Visible);
  menu_->SetStatus(Status::Idle);
  EXPECT_TRUE(shell().Get(0).Visible);
  menu_->SetEmail("grace@example.com");
  EXPECT_EQ(shell().Get(0).State.Title, "grace@example.com");
}

TEST_F(MenuTest, MissingPermissionsShowTheirItems) {
  testsupport::LogCapture log;
  start(authFor(Status::Idle));
  struct Case {
    bool ax, mic;
  };
  // Run on one menu in this order, the cases make each item both appear and disappear, and the
  // last leaves all three hidden.
  for (Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    menu_->SetMissingPermissions(c.ax, c.mic);
    EXPECT_EQ(visible("Kelo needs desktop permissions to run"), c.ax || c.mic);
    EXPECT_EQ(visible("Enable input control"), c.ax);
    EXPECT_EQ(visible("Set up a microphone"), c.mic);
  }
  EXPECT_TRUE(log.Has("[lifecycle] tray.SetMissingPermissions(accessibility=false mic=true)\n"));
}

TEST_F(MenuTest, ChoicesAreShownAndSaved) {
  testsupport::LogCapture log;
  // "sv" is not among the offered languages, so the title falls back to the code and no entry is
  // checked until the first click.
  loadSettings(R"({"language": "sv", "formatting_mode": "normal"})");
  start(authFor(Status::Idle));
  EXPECT_EQ(item("Language: ").State.Title, "Language: sv");
  EXPECT_TRUE(checked("Language: ").empty());

  ASSERT_TRUE(shell().ClickWhenWaited(id("German")));
  // The click only hands over to the listener. chooseLanguage logs this line last, after the menu
  // and the file have changed, so the checks below cannot come too early.
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("language set to German\n"); }));
  EXPECT_EQ(item("Language: ").State.Title, "Language: German");
  EXPECT_EQ(checked("Language: "), std::vector<std::string>{"German"});
  EXPECT_NE(readAll(file_).find(R"("language": "de")"), std::string::npos) << readAll(file_);

  ASSERT_TRUE(shell().ClickWhenWaited(id("Legal")));
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("formatting mode set to Legal\n"); }));
  EXPECT_EQ(item("Mode: ").State.Title, "Mode: Legal");
  EXPECT_EQ(checked("Mode: "), std::vector<std::string>{"Legal"});
  EXPECT_EQ(settings_->GetFormattingMode(), "legal");

  ASSERT_TRUE(shell().ClickWhenWaited(id("F13")));
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("push-to-talk key set to F13"); }));
  EXPECT_EQ(item("Push-to-talk key: ").State.Title, "Push-to-talk key: F13");
  EXPECT_EQ(checked("Push-to-talk key: "), std::vector<std::string>{"F13"});
  // Loads the file into a second Config, so the values come from the disk and not from the object
  // the menu changed. All three must be there: a later save must not lose an earlier choice.
  auto saved = config::LoadFile(file_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->GetLanguage(), "de");
  EXPECT_EQ((*saved)->GetFormattingMode(), "legal");
  EXPECT_EQ((*saved)->GetHotkey().Name, "F13");
}

TEST_F(MenuTest, ContinueWhereTheCursorIsTurnsOnAndOffAndIsSaved) {
  testsupport::LogCapture log;
  // Starting from on makes the first click turn it off, so both directions are seen and the
  // starting value is shown to come from the file.
  loadSettings(R"({"continueText": true})");
  start(authFor(Status::Idle));
  EXPECT_TRUE(item("Continue where the cursor is").State.Checked);

  ASSERT_TRUE(shell().ClickWhenWaited(id("Continue where the cursor is")));
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("continue where the cursor is: off\n"); }));
  EXPECT_FALSE(item("Continue where the cursor is").State.Checked);
  EXPECT_FALSE(settings_->GetContinueText());
  EXPECT_NE(readAll(file_).find(R"("continueText": false)"), std::string::npos) << readAll(file_);

  ASSERT_TRUE(shell().ClickWhenWaited(id("Continue where the cursor is")));
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("continue where the cursor is: on\n"); }));
  EXPECT_TRUE(item("Continue where the cursor is").State.Checked);
  auto saved = config::LoadFile(file_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE((*saved)->GetContinueText());
}

TEST_F(MenuTest, FailedSaveIsLoggedAndTheChoiceStands) {
  testsupport::LogCapture log;
  // Loaded while the folder still exists; the file put in its place makes any path below it
  // impossible to open.
  loadSettings();
  // The settings folder is a file now: every save fails.
  fs::remove_all(dir_);
  std::ofstream(dir_) << "not a folder";
  start(authFor(Status::Idle));
  ASSERT_TRUE(shell().ClickWhenWaited(id("Hindi")));
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("language set to Hindi\n"); }));
  EXPECT_TRUE(log.Has("save language: ")) << log.Text();
  EXPECT_EQ(item("Language: ").State.Title, "Language: Hindi");
  // The settings object holds the new value although the save failed, so the choice lasts for this
  // run.
  EXPECT_EQ(settings_->GetLanguage(), "hi");
  ASSERT_TRUE(shell().ClickWhenWaited(id("Legal")));
  ASSERT_TRUE(shell().WaitFor([&] { return log.Has("formatting mode set to Legal\n"); }));
  EXPECT_TRUE(log.Has("save formatting mode: ")) << log.Text();
  fs::remove(dir_);
}

TEST_F(MenuTest, QuitCallsOnQuitOnceThenQuitsOnce) {
  std::atomic<int> quits{0};
  // Starts at -1, so the 0 expected below shows both that onQuit ran and that Quit had not been
  // called by then.
  std::atomic<int> shellQuitsSeen{-1};
  start(authFor(Status::Idle), {}, [&] {
    shellQuitsSeen = shell().QuitCalls();
    ++quits;
  });
  ItemId q = id("Quit Kelo");
  ASSERT_TRUE(shell().ClickWhenWaited(q));
  // Returns only if the click ended the loop, so a Quit that did nothing would hang the test here.
  // TearDown finds the thread no longer joinable and skips it.
  loop_.join();  // the loop ends
  EXPECT_FALSE(shell().Click(q)) << "later clicks are not listened to";
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(shellQuitsSeen, 0) << "the shell is asked to quit only after onQuit returns";
  EXPECT_EQ(shell().QuitCalls(), 1);
}

TEST_F(MenuTest, ClicksWhileAHandlerRunsAreDropped) {
  // inside tells the test that the handler is running, and release keeps it there. While it is
  // held, the listener is not in WaitClick, so the second click has nobody to take it.
  Gate inside, release;
  std::atomic<int> signIns{0};
  AuthCallbacks auth = authFor(Status::Unauthenticated);
  auth.OnSignIn = [&] {
    ++signIns;
    inside.Open();
    release.Wait();
  };
  start(auth);
  ItemId signIn = id("Sign in to Talvern…");
  ASSERT_TRUE(shell().ClickWhenWaited(signIn));
  ASSERT_TRUE(inside.Wait());
  EXPECT_FALSE(shell().Click(signIn)) << "a second click during the sign-in has no effect";
  release.Open();
  // ClickWhenWaited waits until the listener is back in WaitClick, where a plain Click could come
  // too early. release is open by now, so the second run does not stop.
  ASSERT_TRUE(shell().ClickWhenWaited(signIn));
  ASSERT_TRUE(shell().WaitFor([&] { return signIns == 2; }));
  // Each callback has its own listener; one that is absent gets none.
  EXPECT_FALSE(shell().ClickWhenWaited(id("Sign out"), 100ms));
}

TEST_F(MenuTest, CallbacksRunOnTheirOwnItems) {
  std::atomic<int> portal{0}, ax{0}, mic{0}, out{0};
  AuthCallbacks auth = authFor(Status::Idle);
  auth.OnSignOut = [&] { ++out; };
  auth.OnOpenPortal = [&] { ++portal; };
  PermissionCallbacks perms;
  perms.OnOpenAccessibility = [&] { ++ax; };
  perms.OnOpenMicrophone = [&] { ++mic; };
  start(auth, perms);
  ASSERT_TRUE(shell().ClickWhenWaited(id("Open user portal")));
  // This item and the next are still hidden, as no permission was reported missing; the shell
  // passes their clicks on all the same.
  ASSERT_TRUE(shell().ClickWhenWaited(id("Enable input control")));
  ASSERT_TRUE(shell().ClickWhenWaited(id("Set up a microphone")));
  ASSERT_TRUE(shell().ClickWhenWaited(id("Sign out")));
  // The sum shows that four callbacks ran, and the separate counts then show that none ran in
  // place of another.
  ASSERT_TRUE(shell().WaitFor([&] { return portal + ax + mic + out == 4; }));
  EXPECT_EQ(portal, 1);
  EXPECT_EQ(ax, 1);
  EXPECT_EQ(mic, 1);
  EXPECT_EQ(out, 1);
}

// Each SetStatus is six shell operations; from several threads at once
// they must come as whole blocks.
TEST_F(MenuTest, ConcurrentUpdatesNeverInterleave) {
  start(authFor(Status::Idle));
  // Operations before this index belong to the build and are left out below.
  size_t before = shell().Ops().size();
  constexpr size_t kThreads = 4, kEach = 50;
  {
    std::vector<std::jthread> ts;
    for (size_t t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (size_t i = 0; i < kEach; ++i)
          menu_->SetStatus(t % 2 ? Status::Recording : Status::Idle);
      });
    }
    // Clicks change the same records meanwhile.
    ts.emplace_back([&] {
      // Waiting for the listener means that none of the ten clicks is dropped, and the count of
      // retitlings below relies on that. Two languages in turn use two listener threads.
      for (int i = 0; i < 10; ++i) shell().ClickWhenWaited(id(i % 2 ? "French" : "Dutch"));
    });
  }
  // The last choice may still be running on its listener: each ends by
  // retitling the language item.
  ASSERT_TRUE(shell().WaitFor([&] {
    auto all = shell().Ops();
    size_t retitled = 0;
    for (size_t i = before; i < all.size(); ++i) {
      // Each choice ends with one update whose title begins "Language: ", so ten of these mean
      // that ten choices are complete.
      retitled +=
          all[i].Text.starts_with("Update") && all[i].Text.find("Language: ") != std::string::npos;
    }
    return retitled == 10;
  }));
  auto ops = shell().Ops();
  std::vector<FakeShell::Op> statusOps;
  for (size_t i = before; i < ops.size(); ++i) statusOps.push_back(ops[i]);
  size_t i = 0, blocks = 0;
  // Splits the record into runs of operations from one thread. A thread may finish several updates
  // before another gets in, so a run must be a multiple of one update's length and need not equal
  // it.
  while (i < statusOps.size()) {
    auto th = statusOps[i].Thread;
    size_t j = i;
    while (j < statusOps.size() && statusOps[j].Thread == th) ++j;
    // A whole status update begins with SetIcon. A run that begins with "Update 5 ", the status
    // line, is one that was broken in the middle, so it is held to the rule of six and not taken
    // for a click.
    bool fromClick =
        statusOps[i].Text.starts_with("Update") && !statusOps[i].Text.starts_with("Update 5 ");
    if (fromClick) {
      // 14 is twelve check marks cleared, one set and the title changed; another language in the
      // menu changes this number.
      ASSERT_EQ((j - i) % 14, 0u) << "a choice was interleaved at op " << before + i;
    } else {
      ASSERT_EQ((j - i) % 6, 0u) << "an update was interleaved at op " << before + i;
      blocks += (j - i) / 6;
    }
    i = j;
  }
  // 4 threads with 50 updates each must give 200 blocks, so none was lost or counted twice.
  EXPECT_EQ(blocks, kThreads * kEach);
}

TEST_F(MenuTest, UpdateDuringTheBuildAppliesAfterIt) {
  Gate atQuit, resume;
  shell().SetHook([&](const std::string& op) {
    // Stops the build just before its last item is added, while it holds the menu's lock, so the
    // updates below cannot get in before it is done.
    if (op.find("Quit Kelo") != std::string::npos) {
      atQuit.Open();
      resume.Wait();
    }
  });
  std::jthread update;
  loadSettings();
  menu_ = std::make_unique<Menu>(shell(), settings_, "https://portal.example");
  // start cannot be used here: it waits for onReady, which does not come while the hook holds the
  // build.
  loop_ = std::thread(
      [&] { menu_->Run(authFor(Status::Unauthenticated), {}, [&] { ready_ = true; }, {}); });
  ASSERT_TRUE(atQuit.Wait());
  update = std::jthread([&] {
    menu_->SetStatus(Status::Recording);
    menu_->SetEmail("ada@example.com");
  });
  // The updating thread may or may not have reached the lock by now. The result must be the same:
  // Recording and the address replace the initial signed-out state.
  resume.Open();
  update.join();
  ASSERT_TRUE(shell().WaitFor([&] { return ready_.load(); }));
  EXPECT_EQ(shell().CurrentIcon(), Icon::Recording);
  EXPECT_EQ(shell().Tooltip(), "Kelo — recording");
  EXPECT_TRUE(visible("ada@example.com"));
  EXPECT_FALSE(visible("Sign in to Talvern…"));
}

// The failure line: one line of the cause, safe to show, until cleared.
TEST_F(MenuTest, LastFailureIsOneSafeLineUntilCleared) {
  testsupport::LogCapture log;
  start(authFor(Status::Idle));
  const FakeShell::Item line = shell().Get(6);
  EXPECT_FALSE(line.Visible);
  struct Case {
    std::string cause, shown;
  };
  // The second case joins "\r\n\t" into one space and drops ESC, BEL and the direction override
  // U+202E; "[2J" stays, being plain text. The limit is 80 characters and not bytes: 78 + 3 = 81
  // is over it, so 79 and the ellipsis remain.
  const Case cases[] = {
      {"polish: status 401: Incorrect API key provided",
       "polish: status 401: Incorrect API key provided"},
      {"dial\r\n\tws://x:\x1b[2J refused\x07\xe2\x80\xae", "dial ws://x:[2J refused"},
      {std::string(100 << 10, 'e'), std::string(79, 'e') + "…"},
      {std::string(78, 'a') + "ééé", std::string(78, 'a') + "é…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    menu_->SetLastFailure(c.cause);
    auto now = shell().Get(line.Id);
    EXPECT_EQ(now.State.Title, "Last failure: " + c.shown);
    EXPECT_TRUE(now.Visible);
    EXPECT_TRUE(now.State.Disabled);
  }
  EXPECT_TRUE(
      log.Has("[lifecycle] tray.SetLastFailure: \"polish: status 401: Incorrect API key "
              "provided\"\n"));
  // A cause of controls only shows nothing rather than an empty line.
  for (const std::string& cleared : {std::string(), std::string("\x1b\x07\n")}) {
    // Gives the line something to clear, as SetLastFailure returns early when the title is already
    // empty.
    menu_->SetLastFailure("x");
    menu_->SetLastFailure(cleared);
    EXPECT_FALSE(shell().Get(line.Id).Visible);
    EXPECT_EQ(shell().Get(line.Id).State.Title, "");
  }
  EXPECT_TRUE(log.Has("[lifecycle] tray.SetLastFailure: cleared\n"));
}

TEST_F(MenuTest, RecentDictationsAreOfferedAndCopiedByAClick) {
  // Guards copied, which two listener threads may append to at once.
  std::mutex mu;
  std::vector<int64_t> copied;
  std::atomic<int> clears{0};
  HistoryCallbacks history;
  history.Enabled = true;
  history.OnCopy = [&](int64_t id) {
    std::lock_guard l(mu);
    copied.push_back(id);
  };
  history.OnClear = [&] { ++clears; };
  start(authFor(Status::Idle), {}, {}, history);
  EXPECT_TRUE(visible("Recent dictations"));
  EXPECT_TRUE(visible("Clear history"));
  auto shown = [&] {
    std::vector<std::string> titles;
    for (ItemId c : item("Recent dictations").Children) {
      if (shell().Get(c).Visible) titles.push_back(shell().Get(c).State.Title);
    }
    return titles;
  };
  EXPECT_EQ(shown(), std::vector<std::string>{"No dictations yet"});

  // The width is 40 characters: 40 stay whole, 41 become 39 and "…". Each emoji counts as one, so
  // 39 + 2 is also over. The fourth text has its breaks joined into single spaces and its controls
  // dropped; the sixth finds no slot.
  std::vector<RecentDictation> recent = {
      {7, "short"},
      {6, std::string(40, 'x')},
      {5, std::string(41, 'y')},
      {4, "line one\n\n  line two\ttabbed \x1b[1m\xe2\x80\xae"},
      {3, std::string(39, 'a') + "😀😀"},
      {2, "the sixth is not offered"},
  };
  menu_->SetRecentDictations(recent);
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"short", std::string(40, 'x'), std::string(39, 'y') + "…",
                                      "line one line two tabbed [1m", std::string(39, 'a') + "…"}));
  ASSERT_TRUE(shell().ClickWhenWaited(id("line one")));
  ASSERT_TRUE(shell().ClickWhenWaited(id("short")));
  ASSERT_TRUE(shell().WaitFor([&] {
    std::lock_guard l(mu);
    return copied.size() == 2;
  }));
  {
    std::lock_guard l(mu);
    // Each item has its own listener: the two may run in either order.
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<int64_t>{4, 7}));
  }
  ASSERT_TRUE(shell().ClickWhenWaited(id("Clear history")));
  ASSERT_TRUE(shell().WaitFor([&] { return clears == 1; }));

  // Fewer than before: the rest are hidden, and a click on one copies nothing.
  menu_->SetRecentDictations({{9, "only"}});
  EXPECT_EQ(shown(), std::vector<std::string>{"only"});
  menu_->SetRecentDictations({});
  EXPECT_EQ(shown(), std::vector<std::string>{"No dictations yet"});
}

TEST_F(MenuTest, WithTheHistoryOffItsItemsStayHidden) {
  HistoryCallbacks history;
  // A callback is given but Enabled stays false, so Enabled alone must keep the items hidden and
  // without listeners.
  history.OnCopy = [](int64_t) { ADD_FAILURE() << "nothing to copy"; };
  start(authFor(Status::Idle), {}, {}, history);
  menu_->SetRecentDictations({{1, "hello"}});
  EXPECT_FALSE(visible("Recent dictations"));
  EXPECT_FALSE(visible("Clear history"));
  // The short timeout is the expected outcome, since no listener will come.
  EXPECT_FALSE(shell().ClickWhenWaited(id("Clear history"), 100ms));
}

}  // namespace
}  // namespace tray
