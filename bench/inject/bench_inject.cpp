// Typing throughput and exactness into a real GTK entry against xdotool,
// hotkey latency, and the CPU the listeners use while idle. Runs on the
// headless desktop (see run.sh).
#include <X11/extensions/XTest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/utf8.h"
#include "drift/drift.h"
#include "hotkey/hotkey.h"
#include "inject/inject.h"
#include "inject/inject_x11.h"
#include "support/test_window.h"
#include "x11/display.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Builds exactly `runes` code points, which must be at least 1 because back() is read at the end.
// There are 15 pieces and 7 shares no factor with 15, so stepping by 7 visits each piece once
// before repeating: 0, 7, 14, 6, 13 and so on.
std::string mixedText(size_t runes) {
  const char* pieces[] = {"The quick brown fox ",
                          "jumps over ",
                          "café ",
                          "naïve ",
                          "Ærø ",
                          "€12,50 ",
                          "±3° ",
                          "“quoted” ",
                          "ß ñ ",
                          "😀 ",
                          "👍🏽 ",
                          "中文 ",
                          "{[()]} ",
                          "@home ",
                          "100% "};
  std::string s;
  for (size_t i = 0; base::utf8::RuneCount(s) < runes; ++i)
    s += pieces[(i * 7) % std::size(pieces)];
  auto r = base::utf8::ToRunes(s);
  // The loop stops at or past the target, so the surplus is cut by code point, not by byte. The
  // cut may fall inside a piece, even between an emoji and its skin tone.
  r.resize(runes);
  if (r.back() == U' ') r.back() = U'.';
  return base::utf8::FromRunes(r);
}

// Each character is one byte here, so resizing by bytes gives n characters. The phrase has 67, so
// 2000 is 29 full copies and 57 characters more.
std::string asciiText(size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^&*() ";
  s.resize(n);
  return s;
}

// Compares position by position without realigning: "acd" against "abcd" scores 1, since one lost
// character shifts the rest. Extra characters past the end of `want` are not counted.
size_t correctRunes(const std::string& got, const std::string& want) {
  auto g = base::utf8::ToRunes(got), w = base::utf8::ToRunes(want);
  size_t n = 0;
  for (size_t i = 0; i < std::min(g.size(), w.size()); ++i) n += g[i] == w[i];
  return n;
}

struct Run {
  double seconds;
  size_t correct, total;
};

// Types with f, then waits until the entry holds the text (or stops changing).
template <typename F>
Run typeInto(testsupport::TestWindow& w, const std::string& text, F type,
             std::chrono::seconds limit) {
  w.SetEntryText("");
  w.FocusEntry();
  // The clock starts after the entry is cleared and focused, and stops once the text has been
  // waited for, so the time covers delivery to the widget and not just the typing call.
  auto t0 = Clock::now();
  type();
  std::string got = w.WaitEntryText(text, limit);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {secs, correctRunes(got, text), base::utf8::RuneCount(text)};
}

Run xdotool(testsupport::TestWindow& w, const std::string& text, const char* delay) {
  std::string path = "/tmp/kelo-bench-xdotool.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xdotool reads it. Going through a file also keeps quotes and symbols in the text
  // away from the shell.
  std::ofstream(path) << text;
  std::string cmd = std::string("xdotool type ") + delay + " --file " + path;
  auto r = typeInto(
      w, text, [&] { std::system(cmd.c_str()); }, 60s);
  std::remove(path.c_str());
  return r;
}

void report(const char* name, const Run& r) {
  // The rate is over the whole expected text, whether or not it arrived intact; the exact count
  // shows the losses.
  std::printf("  %-32s %8.3f s %10.0f chars/s  %zu/%zu exact\n", name, r.seconds,
              r.total / r.seconds, r.correct, r.total);
}

}  // namespace

int main() {
  auto win = testsupport::TestWindow::Create("kelo-bench");
  if (!win) {
    std::fprintf(stderr, "test window: %s\n", win.error().message().c_str());
    return 1;
  }
  auto& w = **win;
  auto inj = inject::X11Injector::Create({});
  if (!inj) {
    std::fprintf(stderr, "injector: %s\n", inj.error().message().c_str());
    return 1;
  }

  std::printf("typing into a GtkEntry on Xvfb\n");
  const std::string mixed = mixedText(2000), ascii = asciiText(2000);
  auto ours = typeInto(
      w, mixed, [&] { (*inj)->TypeString(mixed); }, 60s);
  report("kelo, 2000 mixed", ours);
  auto xd = xdotool(w, mixed, "");
  report("xdotool type, 2000 mixed", xd);
  auto xd0 = xdotool(w, mixed, "--delay 0");
  report("xdotool type --delay 0, mixed", xd0);
  auto oursA = typeInto(
      w, ascii, [&] { (*inj)->TypeString(ascii); }, 60s);
  report("kelo, 2000 ascii", oursA);
  auto xd0A = xdotool(w, ascii, "--delay 0");
  report("xdotool type --delay 0, ascii", xd0A);
  std::printf("  speed-up over xdotool (default delay): %.1fx\n", xd.seconds / ours.seconds);

  // Hotkey latency: XTest press of Right Alt to the event leaving the listener.
  auto user = x11::OpenDisplay("");
  base::Channel<Clock::time_point> seen(64);
  auto listener = hotkey::Listener::Create({}, [&](const hotkey::Event& e) {
    // The time is taken inside the callback, so the main thread's wake-up from Receive is not part
    // of the latency.
    if (e.Keycode == hotkey::kRightAlt && e.EventType == hotkey::kKeyDown)
      seen.TrySend(Clock::now());
  });
  if (!user || !listener) return 1;
  std::vector<double> us;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    XTestFakeKeyEvent(user->get(), 108, True, CurrentTime);
    // Xlib buffers requests; without the flush the press could stay in this process while Receive
    // waits for it.
    XFlush(user->get());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
    auto t1 = seen.Receive(ctx);
    cancel();
    XTestFakeKeyEvent(user->get(), 108, False, CurrentTime);
    // Waits until the server has handled the release, so the next round starts with the key up.
    XSync(user->get(), False);
    // A press not heard within 2 s adds no sample, so the printed count can be below 300.
    if (t1) us.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 300 samples these are the sorted entries 150 and 270.
    std::printf("hotkey latency, XTest press to event (%zu presses): median %.0f us, p90 %.0f us\n",
                us.size(), us[us.size() / 2], us[us.size() * 9 / 10]);
  }
  // Ends this listener before the idle measurement, which starts its own.
  listener->reset();

  // Idle CPU with every listener running.
  auto hk = hotkey::Start();
  auto dr = drift::Start();
  inject::Default();
  if (!hk || !dr) return 1;
  rusage a{}, b{};
  // RUSAGE_SELF sums all threads of this process, so listener threads count, but child processes
  // do not.
  getrusage(RUSAGE_SELF, &a);
  std::this_thread::sleep_for(5s);
  getrusage(RUSAGE_SELF, &b);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  // For example, 0.01 s of CPU prints as 10.00 ms and 0.2000% of one core.
  std::printf("idle CPU over 5 s with hotkey, drift and injector running: %.2f ms (%.4f%%)\n",
              (cpu(b) - cpu(a)) * 1000, (cpu(b) - cpu(a)) / 5 * 100);
  return 0;
}
