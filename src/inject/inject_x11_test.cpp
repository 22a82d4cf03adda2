// The injector against a real X server, a real GTK window and xterm.
#include "inject/inject_x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "support/test_window.h"
#include "support/xvfb.h"

// X11 after GoogleTest: Xlib's None macro breaks its headers.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include "x11/display.h"
#include "x11/keymap.h"

// Types through a real injector into a live window and checks the text that window reports back. A
// second X connection plays the user: it holds keys, locks modifiers and groups, and reads the
// keymap. The window, the injector and that connection are static and shared by the fixture's
// tests, and set-up before a test resets only text and focus, so a test that changes the layout,
// group or modifiers has to put them back. The xterm and error tests stand outside the fixture and
// create their own injectors.
extern char** environ;

namespace inject {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

// Polls cond every 10 ms for at most limit.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 3s) {
  // The condition is checked before the deadline, so it runs at least once, and once more after
  // the last sleep. A slow condition can overrun the limit.
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class InjectX11 : public ::testing::Test {
 protected:
  // A failed ASSERT only returns from this function and leaves the later pointers null, which is
  // why SetUp checks them.
  static void SetUpTestSuite() {
    auto w = TestWindow::Create("inject-test");
    ASSERT_TRUE(w) << w.error().message();
    window_ = w->release();
    auto d = x11::OpenDisplay("");
    ASSERT_TRUE(d) << d.error().message();
    user_ = std::move(*d);
    win_class_ = x11::WindowClass(user_.get(), window_->WindowId());
    X11Injector::Options opts;
    // Reads the static win_class_ when called, so only windows of the test window's class get
    // Return presses for newlines.
    opts.is_return_key_app = [](std::string_view id) { return id == win_class_; };
    auto inj = X11Injector::Create(opts);
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = inj->release();
  }
  static void TearDownTestSuite() {
    // The injector goes before the window it types into. The connection is closed here rather than
    // during static destruction at exit.
    delete inj_;
    delete window_;
    user_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(inj_ && window_);
    ASSERT_TRUE(window_->Activate());
    ASSERT_TRUE(window_->SetViewText(""));
    ASSERT_TRUE(window_->SetEntryText(""));
    // A test may have left the focus in the entry, so it is moved back to the view.
    ASSERT_TRUE(window_->FocusView());
  }
  // A key as the user would press it (XTest from the test's own connection).
  static void userKey(int keycode, bool down) {
    XTestFakeKeyEvent(user_.get(), keycode, down, CurrentTime);
    // Xlib buffers requests. Without the round trip, the injector's own connection could start
    // typing before the server has seen this key.
    XSync(user_.get(), False);
  }
  // Every key's symbols, key types and groups, as text.
  static std::string keymap() {
    // Fetched from the server on each call, so changes made over the injector's connection show
    // up.
    x11::KeyboardDescPtr xkb(XkbGetMap(user_.get(), XkbKeySymsMask, XkbUseCoreKbd));
    std::ostringstream out;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      const XkbSymMapRec& m = xkb->map->key_sym_map[kc];
      out << kc << ':' << int(m.group_info) << ',' << int(m.width);
      // A key type decides which modifiers reach which level, so a key put back with the right
      // symbols but another type still counts as changed.
      for (int g = 0; g < XkbKeyNumGroups(xkb, kc); ++g) out << ',' << int(m.kt_index[g]);
      // The count is width times groups: a key with two groups of width 4 lists 8 symbols, and an
      // empty keycode lists none.
      for (int i = 0; i < XkbKeyNumSyms(xkb, kc); ++i) out << ' ' << XkbKeySymsPtr(xkb, kc)[i];
      out << '\n';
    }
    return out.str();
  }

  // Both raw pointers are owned by the suite: released from their unique_ptr in set-up, deleted in
  // tear-down.
  static inline TestWindow* window_ = nullptr;
  static inline X11Injector* inj_ = nullptr;
  static inline x11::DisplayPtr user_;
  static inline std::string win_class_;
};

TEST_F(InjectX11, TextArrivesExactlyInTheTextView) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string many;  // more distinct symbols than there are spare keycodes
  for (char32_t c = 0x4E00; c < 0x4E00 + 40; ++c) base::utf8::Append(many, c);
  const Case cases[] = {
      {"ascii", "Hello, World! 0123456789 ~`!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?"},
      {"accents", "café naïve Ærøskøbing façade ŠŽčćđ"},
      {"symbols", "€ £ ¥ © ® ™ ° ± µ § ¶ « » – — “quotes”"},
      {"cjk", "中文字符 日本語 한국어"},
      {"emoji with selector", "I \u2764\uFE0F it \u263A\uFE0F"},
      {"skin tone", "\U0001F44D\U0001F3FD ok"},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466!"},
      {"newlines and tabs", "one\n\ttwo\n\nthree\t"},
      {"many distinct symbols", many},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window_->SetViewText(""));
    inj_->TypeString(c.text);
    EXPECT_EQ(window_->WaitViewText(c.text), c.text) << c.name;
  }
  // Every spare keycode goes back once the typing is over.
  EXPECT_TRUE(eventually([] { return inj_->RemappedKeys() == 0; }));
}

TEST_F(InjectX11, SpareKeycodesAreRestored) {
  // Sixty distinct symbols fit in the empty keycodes alone; two hundred also
  // borrow media keys and reuse some within the burst.
  for (int distinct : {3, 60, 200}) {
    // Taken anew for each count, so each round is compared with its own starting point.
    const std::string before = keymap();
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + static_cast<char32_t>(distinct); ++c) {
      base::utf8::Append(text, c);
    }
    ASSERT_TRUE(window_->SetViewText(""));
    inj_->TypeString(text);
    EXPECT_EQ(window_->WaitViewText(text, 30s), text) << distinct;
    EXPECT_TRUE(eventually([] { return inj_->RemappedKeys() == 0; }, 15s)) << distinct;
    // The restoring request may still be on its way to the server.
    eventually([&] { return keymap() == before; }, 5s);
    // Asserting on the maps rather than on the poll's result makes a failure print both of them.
    EXPECT_EQ(keymap(), before) << distinct;
  }
}

TEST_F(InjectX11, BackspaceAndShiftLeftEdit) {
  inj_->TypeString("hello world");
  ASSERT_EQ(window_->WaitViewText("hello world"), "hello world");
  // Removes "world" and leaves "hello ". The zero and negative counts that follow must press
  // nothing, or the text would come out shorter.
  inj_->Backspace(5);
  inj_->Backspace(0);
  inj_->Backspace(-4);
  inj_->ShiftLeftN(0);
  inj_->ShiftLeftN(-2);
  EXPECT_EQ(window_->WaitViewText("hello "), "hello ");
  inj_->ShiftLeftN(3);  // selects "lo "
  // Typing replaces the selection: "hel" plus "p!" gives "help!".
  inj_->TypeString("p!");
  EXPECT_EQ(window_->WaitViewText("help!"), "help!");
  // Backspace counts code points, as the engine does.
  inj_->TypeString(" 😀é");
  // The text just typed is three code points, so two presses leave the space. Counting UTF-8 bytes
  // or UTF-16 units would give another number.
  inj_->Backspace(2);
  EXPECT_EQ(window_->WaitViewText("help! "), "help! ");
}

TEST_F(InjectX11, BadTextTypesNothingAndDoesNotCrash) {
  // Invalid UTF-8 rejects the whole string, so not even "bad " may appear.
  inj_->TypeString("bad \xff\xfe text");
  // The explicit length keeps the NUL inside the string. Text before it is typed and the rest
  // dropped: "ab" here, nothing for the next string.
  inj_->TypeString(std::string("ab\0cd", 5));
  inj_->TypeString(std::string("\0zz", 3));
  inj_->TypeString("\x01\x1b\x7f");  // controls with no key: dropped
  inj_->TypeString("");
  // Acts as an end marker: keys arrive in order, so once "!" shows, anything typed by the earlier
  // calls has arrived too.
  inj_->TypeString("!");
  EXPECT_EQ(window_->WaitViewText("ab!"), "ab!");
}

TEST_F(InjectX11, HeldModifiersDoNotChangeTheText) {
  struct Case {
    const char* name;
    int held_keycode;  // 0: none
    bool caps_lock;
  };
  const Case cases[] = {
      {"right alt held (the hotkey)", 108, false},
      {"shift held", 50, false},
      {"control held", 37, false},
      {"caps lock on", 0, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window_->SetEntryText(""));
    ASSERT_TRUE(window_->FocusEntry());
    // Stays down during the whole burst, as a push-to-talk key would.
    if (c.held_keycode) userKey(c.held_keycode, true);
    // The third argument selects the modifier bits to change and the fourth gives their value, so
    // LockMask with 0 below turns only caps lock off.
    if (c.caps_lock)
      XkbLockModifiers(user_.get(), XkbUseCoreKbd, LockMask, LockMask), XSync(user_.get(), False);
    // On a US layout, an uncorrected caps lock would turn "aB1" into "Ab1", and a held Shift into
    // "AB!".
    inj_->TypeString("aB1 é?");
    EXPECT_EQ(window_->WaitEntryText("aB1 é?"), "aB1 é?") << c.name;
    if (c.held_keycode) userKey(c.held_keycode, false);
    if (c.caps_lock)
      XkbLockModifiers(user_.get(), XkbUseCoreKbd, LockMask, 0), XSync(user_.get(), False);
  }
}

TEST_F(InjectX11, TypingDoesNotDependOnTheLayout) {
  struct Case {
    const char* name;
    const char* layout;
    int group;
  };
  const Case cases[] = {
      {"german", "de", 0},
      {"second group cyrillic", "us,ru", 1},
  };
  // German swaps y and z and puts @, € and the brackets on AltGr. Cyrillic has no keys there,
  // while in the Russian group it is the Latin letters that have none.
  const std::string text = "yz YZ @€ äöü ß [{|}] привет";
  for (const auto& c : cases) {
    ASSERT_EQ(std::system((std::string("setxkbmap ") + c.layout).c_str()), 0);
    // Groups count from 0, so 1 picks "ru" in "us,ru". It has to follow setxkbmap, which loads the
    // layout holding that group.
    XkbLockGroup(user_.get(), XkbUseCoreKbd, c.group);
    XSync(user_.get(), False);
    ASSERT_TRUE(window_->SetViewText(""));
    inj_->TypeString(text);
    EXPECT_EQ(window_->WaitViewText(text), text) << c.name;
  }
  // Later tests share this server and expect the US layout in its first group.
  XkbLockGroup(user_.get(), XkbUseCoreKbd, 0);
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  XSync(user_.get(), False);
}

TEST_F(InjectX11, ReturnKeyAppGetsReturnPresses) {
  // With an empty class, the comparison below would also pass if the injector had found no class
  // at all.
  ASSERT_FALSE(win_class_.empty());
  EXPECT_EQ(inj_->FrontmostBundleID(), win_class_);
  inj_->TypeString("a\n\nb\n");
  EXPECT_EQ(window_->WaitViewText("a\n\nb\n"), "a\n\nb\n");
}

// xterm reads the keys through Xlib rather than GTK; cat copies them to a file.
TEST(InjectXterm, AsciiArrivesExactly) {
  auto inj = X11Injector::Create({});
  ASSERT_TRUE(inj) << inj.error().message();
  char dir[] = "/tmp/kelo-xterm-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string out = std::string(dir) + "/typed";
  // Echo is turned off so the terminal does not print the input back, and exec lets cat take the
  // shell's place.
  std::string cmd = "stty -echo; exec cat > " + out;
  const char* argv[] = {"xterm", "-fn", "fixed", "-e", "sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "xterm", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // A shared_ptr runs its deleter even for a null pointer, so xterm is killed and reaped on an
  // early ASSERT return as well.
  std::shared_ptr<void> reap(nullptr, [pid](void*) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  });
  // openbox may not give a new window the focus on its own.
  ASSERT_EQ(std::system("timeout 30 xdotool search --sync --onlyvisible --class XTerm "
                        "windowactivate --sync >/dev/null 2>&1"),
            0);
  // Asks the injector itself, since keys sent before it sees xterm in front could land in another
  // window.
  ASSERT_TRUE(eventually([&] { return (*inj)->FrontmostBundleID() == "XTerm"; }, 10s));

  std::string text;
  for (int i = 0; text.size() < 1000; ++i) {
    // The terminal hands input to cat line by line, so the text must end in a newline or its tail
    // would never reach the file.
    text += "Line " + std::to_string(i) +
            ": The quick brown fox jumps over the lazy dog ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./\n";
  }
  (*inj)->TypeString(text);
  // Reopens the file each time; until the shell has created it, the result is an empty string.
  auto read = [&] {
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  // Waits for length only; wrong or surplus characters are caught by the comparison that follows.
  EXPECT_TRUE(eventually([&] { return read().size() >= text.size(); }, 10s));
  EXPECT_EQ(read(), text);
  // Ends xterm before its output file is removed; rmdir then needs the directory empty.
  reap.reset();
  std::remove(out.c_str());
  rmdir(dir);
}

TEST(InjectErrors, MissingDisplayOrExtensions) {
  auto none = X11Injector::Create({.display = ":97"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "keyboard injection: cannot open X display \":97\"");
  testsupport::Xvfb bare({"XTEST"});
  // An empty name would mean $DISPLAY, and Create would then reach the ordinary server instead of
  // the one lacking XTEST.
  ASSERT_FALSE(bare.display().empty());
  auto noxtest = X11Injector::Create({.display = bare.display()});
  ASSERT_FALSE(noxtest);
  EXPECT_EQ(noxtest.error().message(), "keyboard injection: the X server has no XTEST");
  // The plain functions never fail, whatever the display.
  Backspace(-1);
  ShiftLeftN(0);
}

}  // namespace
}  // namespace inject
