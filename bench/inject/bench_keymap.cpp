// Keymap churn: keymap changes and the window manager's CPU per 1,000 mixed
// characters typed word by word (as the engine types), and typing throughput
// into GTK and xterm on us and de against xdotool. Runs on the headless
// desktop (see run.sh).
#include <X11/XKBlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "inject/inject_x11.h"
#include "support/process.h"
#include "support/test_window.h"
#include "support/xterm.h"
#include "x11/display.h"
#include "x11/event_thread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

std::vector<std::string> mixedWords(size_t runes) {
  const char* pieces[] = {"The",   "quick",    "brown",    "fox",  "café",     "naïve",
                          "Grüße", "François", "€12,50",   "±3°",  "“quoted”", "ß",
                          "ñ",     "😀",        "👍🏽", "中文", "{[()]}",   "@home",
                          "100%",  "✓",        "ΩΨΦ",      "🇫🇷",   "e\u0301",  "2*3+4"};
  std::vector<std::string> words;
  size_t n = 0;
  for (size_t i = 0; n < runes; ++i) {
    std::string w = std::string(i ? " " : "") + pieces[(i * 7) % std::size(pieces)];
    n += base::utf8::RuneCount(w);
    words.push_back(w);
  }
  return words;
}

// Counts keymap change notifications on a connection of its own.
class MapCounter {
 public:
  MapCounter() {
    auto d = x11::OpenDisplay("");
    if (!d) return;
    int op, ev, err, maj = XkbMajorVersion, min = XkbMinorVersion;
    XkbQueryExtension(d->get(), &op, &ev, &err, &maj, &min);
    XkbSelectEvents(d->get(), XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d->get(), False);
    thread_ =
        std::make_unique<x11::EventThread>(std::move(*d), [this](Display*, XEvent&) { ++count_; });
  }
  size_t Count() const { return count_; }

 private:
  std::atomic<size_t> count_{0};
  std::unique_ptr<x11::EventThread> thread_;
};

double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream s(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t pidOf(const char* name) {
  std::string out = "/tmp/kelo-bench-pid";
  testsupport::Shell(std::string("pgrep -n -x ") + name + " > " + out);
  std::string s = testsupport::ReadFile(out);
  std::remove(out.c_str());
  return s.empty() ? 0 : static_cast<pid_t>(std::stol(s));
}

struct Run {
  double seconds = 0;
  bool exact = false;
};

// Types with `type` into the focused target and waits until `read` returns
// the whole text (or the limit passes).
template <typename Type, typename Read>
Run timed(const std::string& text, Type type, Read read) {
  auto t0 = Clock::now();
  type();
  std::string got = read();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), got == text};
}

// What get() returns once it equals want, or once it has not changed for 3 s
// (characters lost on the way) or a minute has passed.
template <typename Get>
std::string settled(const std::string& want, Get get) {
  std::string last = get();
  auto changed = Clock::now(), until = changed + 60s;
  while (last != want && Clock::now() - changed < 3s && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    std::string now = get();
    if (now != last) changed = Clock::now();
    last = std::move(now);
  }
  return last;
}

void xdotoolType(const std::string& text) {
  const std::string path = "/tmp/kelo-bench-xdotool.txt";
  std::ofstream(path) << text;
  testsupport::Shell("xdotool type --file " + path);
  std::remove(path.c_str());
}

void report(const char* layout, const char* target, size_t chars, const Run& ours, const Run& xd) {
  std::printf(
      "%s into %-9s %zu mixed chars: kelo %.2f s (%.0f chars/s, %s), xdotool type %.2f s "
      "(%.0f chars/s, %s): %.1fx\n",
      layout, target, chars, ours.seconds, chars / ours.seconds, ours.exact ? "exact" : "NOT exact",
      xd.seconds, chars / xd.seconds, xd.exact ? "exact" : "NOT exact", xd.seconds / ours.seconds);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto win = testsupport::TestWindow::Create("kelo-bench-keymap");
  if (!win) return 1;
  auto& w = **win;
  auto inj = inject::X11Injector::Create({});
  if (!inj) return 1;
  const pid_t wm = pidOf("openbox");

  // Churn: 1,000 mixed characters, one TypeString per word, a short pause
  // between words as between recognised words.
  for (const char* layout : {"us", "de"}) {
    testsupport::Shell(std::string("setxkbmap ") + layout);
    std::this_thread::sleep_for(300ms);
    MapCounter counter;
    std::this_thread::sleep_for(100ms);
    w.SetEntryText("");
    w.FocusEntry();
    auto words = mixedWords(1000);
    std::string all;
    for (auto& s : words) all += s;
    const size_t ours0 = (*inj)->KeymapChanges();
    double cpu0 = wm ? processCpu(wm) : 0;
    for (auto& s : words) {
      (*inj)->TypeString(s);
      std::this_thread::sleep_for(20ms);
    }
    std::string got = w.WaitEntryText(all, 30s);
    std::this_thread::sleep_for(4s);  // spare keycodes put back after the idle time
    double cpu1 = wm ? processCpu(wm) : 0;
    std::printf(
        "%s: 1000 mixed chars in %zu words: %zu mapping requests, %zu notifications seen, "
        "openbox (pid %d) CPU %.0f ms, %s\n",
        layout, words.size(), (*inj)->KeymapChanges() - ours0, counter.Count(), int(wm),
        (cpu1 - cpu0) * 1000, got == all ? "exact" : "NOT exact");
  }

  // Throughput: one burst of mixed text into GTK and xterm, against xdotool
  // with its default delay, in the same run.
  auto term = testsupport::Xterm::Start();
  if (!term) return 1;
  std::string text;
  for (auto& s : mixedWords(500)) text += s;
  const size_t chars = base::utf8::RuneCount(text);
  for (const char* layout : {"us", "de"}) {
    testsupport::Shell(std::string("setxkbmap ") + layout);
    std::this_thread::sleep_for(300ms);
    auto gtk = [&](auto type) {
      w.Activate();
      w.SetEntryText("");
      w.FocusEntry();
      return timed(text, type, [&] { return settled(text, [&] { return w.EntryText(); }); });
    };
    Run ours = gtk([&] { (*inj)->TypeString(text); });
    Run xd = gtk([&] { xdotoolType(text); });
    report(layout, "GTK entry", chars, ours, xd);
    const std::string line = text + "\n";
    auto xterm = [&](auto type) {
      term->Activate();
      const size_t before = term->Typed().size();
      return timed(line, type, [&] {
        return settled(line, [&] {
          std::string all = term->Typed();
          return all.substr(std::min(before, all.size()));
        });
      });
    };
    ours = xterm([&] { (*inj)->TypeString(line); });
    xd = xterm([&] { xdotoolType(line); });
    report(layout, "xterm", chars + 1, ours, xd);
  }
  testsupport::Shell("setxkbmap us");
  return 0;
}
