// Typing throughput and exactness into the GTK test window: the Wayland layer
// on headless sway, or the X11 layer under Xvfb (run.sh wayland runs both).
//
//   bench_wayland wayland|x11
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/utf8.h"
#include "inject/inject_wayland.h"
#include "inject/inject_x11.h"
#include "support/test_window.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Times how quickly an injector gets known text into a focused GTK view, and whether it arrives
// unchanged. The injector is chosen first, then the window is opened, and both go to measure with
// either plain ASCII or the mixed text built here. The clock there runs until the wait on the
// window returns, so the rate covers delivery and not just sending. The view has to be focused
// before measuring, since the keys go to no named target.
std::string mixedText(size_t runes) {
  const char* pieces[] = {"The quick brown fox ",
                          "café ",
                          "naïve ",
                          "€12,50 ",
                          "“quoted” ",
                          "😀 ",
                          "中文 ",
                          "{[()]} ",
                          "100% "};
  std::string s;
  for (size_t i = 0; base::utf8::RuneCount(s) < runes; ++i) {
    // Stepping by 7 through 9 pieces visits each one before repeating, as 7 and 9 share no factor:
    // 0, 7, 5, 3, 1, 8, 6, 4, 2.
    s += pieces[(i * 7) % std::size(pieces)];
  }
  auto r = base::utf8::ToRunes(s);
  // The last piece can overshoot; cutting by runes instead of bytes never splits a multi-byte
  // character.
  r.resize(runes);
  return base::utf8::FromRunes(r);
}

// Types text and waits until the window holds all of it.
void measure(const char* name, inject::KeyInjector& inj, testsupport::TestWindow& w,
             const std::string& text) {
  // Text left from an earlier call would spoil the comparison, so each run starts from an empty
  // view.
  w.SetViewText("");
  auto t0 = Clock::now();
  inj.TypeString(text);
  auto sent = Clock::now();
  // If the text still differs when the wait ends, the run is printed all the same, with exact=NO.
  std::string got = w.WaitViewText(text, 120s);
  auto t1 = Clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  size_t n = base::utf8::RuneCount(text);
  std::printf("%-28s %5zu chars  %7.2f s  %7.1f chars/s  sent in %.2f s  exact=%s\n", name, n, secs,
              static_cast<double>(n) / secs, std::chrono::duration<double>(sent - t0).count(),
              got == text ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  // Any other argument, or none, selects X11.
  const bool wayland = argc > 1 && std::strcmp(argv[1], "wayland") == 0;
  std::unique_ptr<inject::KeyInjector> inj;
  std::unique_ptr<inject::KeyInjector> unpaced;
  if (wayland) {
    auto w = inject::WaylandInjector::Create({});
    if (!w) return std::fprintf(stderr, "%s\n", w.error().message().c_str()), 1;
    inj = std::move(*w);
  } else {
    auto x = inject::X11Injector::Create({});
    if (!x) return std::fprintf(stderr, "%s\n", x.error().message().c_str()), 1;
    inj = std::move(*x);
  }
  auto win = testsupport::TestWindow::Create("bench-typing");
  if (!win) return std::fprintf(stderr, "%s\n", win.error().message().c_str()), 1;
  (*win)->FocusView();
  std::printf("layer: %s\n", wayland ? "wayland (headless sway)" : "x11 (Xvfb + openbox)");
  std::string ascii(1000, 'a');
  // The literal has 27 characters, so the index never reaches its terminating zero; 1000
  // characters make 37 rounds plus one T.
  for (size_t i = 0; i < ascii.size(); ++i) ascii[i] = "The quick brown fox jumps. "[i % 27];
  measure("ascii", *inj, **win, ascii);
  measure("mixed (accents, emoji, CJK)", *inj, **win, mixedText(1000));
  measure("4000 mixed", *inj, **win, mixedText(4000));
  if (wayland) {
    // What the window itself reads when the keys come all at once.
    inj.reset();
    inject::WaylandInjector::Options o;
    o.chars_per_second = 1000000;
    o.burst = 1000000;
    o.chunk = 80;
    auto u = inject::WaylandInjector::Create(o);
    if (!u) return std::fprintf(stderr, "%s\n", u.error().message().c_str()), 1;
    (*win)->Activate();
    (*win)->FocusView();
    measure("unpaced 400 (target rate)", **u, **win, mixedText(400));
  }
  return 0;
}
