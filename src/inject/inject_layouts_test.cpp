// Exact typing on real keyboard layouts, into a GTK entry, a GTK text view and
// xterm, including targets that are stopped mid-burst, a terminal in keypad
// application mode and deletes over emoji.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/utf8.h"
#include "inject/graphemes.h"
#include "inject/inject_x11.h"
#include "support/process.h"
#include "support/test_window.h"
#include "support/xterm.h"

namespace inject {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;
using testsupport::Xterm;

bool setLayout(const std::string& args) { return testsupport::Shell("setxkbmap " + args) == 0; }

// ASCII, accents, the symbols that AltGr layouts keep behind AltGr, dead-key
// characters, emoji with selectors, skin tones, flags and joiners, CJK.
const std::string kMixed =
    "Grüße, François! 12,50 € — ✓ ΩΨΦ naïve @#[]{}|\\~*+ € £ ° ^ ` ' \" <> ß ñ Æ "
    "\u2764\uFE0F \U0001F44D\U0001F3FD \U0001F1EB\U0001F1F7 "
    "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 e\u0301 中文字 2*3+4 yz";

// More distinct characters without a key than there are spare keycodes, so
// keycodes are reused within one burst.
std::string manyDistinct() {
  std::string s;
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) base::utf8::Append(s, c);
  return s;
}

class Layouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(setLayout("us"));
    auto w = TestWindow::Create("inject-layouts");
    ASSERT_TRUE(w) << w.error().message();
    window_ = w->release();
    auto inj = X11Injector::Create({});
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = inj->release();
    xterm_ = Xterm::Start().release();
    ASSERT_TRUE(xterm_) << "xterm did not start";
  }
  static void TearDownTestSuite() {
    delete inj_;
    delete xterm_;
    delete window_;
    setLayout("us");
  }
  void SetUp() override { ASSERT_TRUE(inj_ && window_ && xterm_); }

  enum class Target { Entry, View, Xterm };
  static const char* name(Target t) {
    return t == Target::Entry ? "GTK entry" : t == Target::View ? "GTK text view" : "xterm";
  }
  // Focuses the target and clears it; for xterm, returns what the file holds.
  static std::string prepare(Target t) {
    if (t == Target::Xterm) {
      EXPECT_TRUE(xterm_->Activate());
      return xterm_->Typed();
    }
    EXPECT_TRUE(window_->Activate());
    if (t == Target::Entry) {
      EXPECT_TRUE(window_->SetEntryText(""));
      EXPECT_TRUE(window_->FocusEntry());
    } else {
      EXPECT_TRUE(window_->SetViewText(""));
      EXPECT_TRUE(window_->FocusView());
    }
    return "";
  }
  // What the target holds once text has arrived (the part typed since prepare).
  static std::string readBack(Target t, const std::string& before, const std::string& want) {
    if (t == Target::Xterm) return xterm_->WaitTyped(before + want).substr(before.size());
    return t == Target::Entry ? window_->WaitEntryText(want, 10s)
                              : window_->WaitViewText(want, 10s);
  }
  static pid_t pid(Target t) { return t == Target::Xterm ? xterm_->Pid() : window_->Pid(); }

  static inline TestWindow* window_ = nullptr;
  static inline X11Injector* inj_ = nullptr;
  static inline Xterm* xterm_ = nullptr;
};

TEST_F(Layouts, MixedTextArrivesExactlyOnEveryLayoutAndTarget) {
  const char* layouts[] = {"us", "de", "fr", "ch", "-layout us -variant dvorak", "gb"};
  for (const char* layout : layouts) {
    ASSERT_TRUE(setLayout(layout)) << layout;
    for (Target t : {Target::Entry, Target::View, Target::Xterm}) {
      // A terminal's line reaches cat at the newline.
      const std::string text = t == Target::Xterm ? kMixed + "\n" : kMixed;
      const std::string before = prepare(t);
      inj_->TypeString(text);
      EXPECT_EQ(readBack(t, before, text), text) << layout << " into " << name(t);
    }
  }
}

TEST_F(Layouts, AltGrCharactersAreTypedWithAltGrNotRemapped) {
  for (const char* layout : {"de", "fr", "ch", "gb"}) {
    ASSERT_TRUE(setLayout(layout));
    // Characters every one of these layouts has somewhere, AltGr included.
    const std::string text = std::string(layout) == "gb" ? "a@b€c|d\\e{f}g[h]i~" : "a@b€c|d{e}f[g]";
    prepare(Target::View);
    inj_->TypeString("x");  // takes up the new layout
    EXPECT_EQ(window_->WaitViewText("x"), "x");
    const size_t changes = inj_->KeymapChanges();
    inj_->TypeString(text);
    EXPECT_EQ(window_->WaitViewText("x" + text), "x" + text) << layout;
    EXPECT_EQ(inj_->KeymapChanges(), changes) << layout << ": a key was remapped";
  }
  ASSERT_TRUE(setLayout("us"));
}

TEST_F(Layouts, NothingIsLostWhenTheTargetStopsMidBurst) {
  const std::string first = "début ✓ ΩΨΦ € ", second = manyDistinct() + " fin 👍🏽";
  for (auto stop : {1s, 5s}) {
    for (Target t : {Target::View, Target::Xterm}) {
      const std::string text = first + second + (t == Target::Xterm ? "\n" : "");
      const std::string before = prepare(t);
      inj_->TypeString(first);
      ASSERT_EQ(kill(pid(t), SIGSTOP), 0);
      std::thread resume([&] {
        std::this_thread::sleep_for(stop);
        kill(pid(t), SIGCONT);
      });
      inj_->TypeString(text.substr(first.size()));
      resume.join();
      EXPECT_EQ(readBack(t, before, text), text)
          << name(t) << " stopped for " << stop.count() << " s";
    }
  }
}

TEST_F(Layouts, AFreshXtermGetsEverything) {
  auto fresh = Xterm::Start();
  ASSERT_TRUE(fresh);
  const std::string text = kMixed + " " + manyDistinct() + "\n";
  inj_->TypeString(text);
  EXPECT_EQ(fresh->WaitTyped(text), text);
}

TEST_F(Layouts, KeypadApplicationModeStillGetsTheCharacters) {
  auto term = Xterm::Start("printf '\\033='; ");
  ASSERT_TRUE(term);
  inj_->TypeString("2*3+4-5/6.7\n");
  EXPECT_EQ(term->WaitTyped("2*3+4-5/6.7\n"), "2*3+4-5/6.7\n");
}

TEST_F(Layouts, BackspaceRemovesExactlyTheEmoji) {
  struct Case {
    const char* name;
    std::string emoji;
  };
  const Case cases[] = {
      {"heart with selector", "\u2764\uFE0F"},
      {"thumbs up with skin tone", "\U0001F44D\U0001F3FD"},
      {"flag", "\U0001F1EB\U0001F1F7"},
      {"e with combining accent", "e\u0301"},
      {"family", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},
  };
  for (Target t : {Target::Entry, Target::View}) {
    for (const auto& c : cases) {
      prepare(t);
      GraphemeInjector keys(*inj_);
      keys.TypeString("ab " + c.emoji);
      ASSERT_EQ(readBack(t, "", "ab " + c.emoji), "ab " + c.emoji) << c.name;
      // The engine deletes what it typed, counted in code points.
      keys.Backspace(static_cast<int>(base::utf8::RuneCount(c.emoji)));
      EXPECT_EQ(readBack(t, "", "ab "), "ab ") << c.name << " in " << name(t);
    }
  }
}

}  // namespace
}  // namespace inject
