// The on-screen indicator. x11: a status change to the window mapped, as
// another client hears it (MapNotify). wayland: a status change to the
// surface in the compositor's pixels, polled with grim (so an upper bound;
// one grim capture's own time is printed beside it). Both: resident memory
// once an indicator is set up and has been shown once, against before, and
// the CPU time it takes while idle. Run through run.sh.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "indicator/indicator.h"
#include "indicator/paint.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rssKB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Waits for the next map (or unmap) of a child of the root; false after 5 s.
bool awaitX(Display* d, int type) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == type) return true;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return false;
}

std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The bottom-centre pixel row of the indicator's card edge, as grim sees it.
bool edgeOnScreen(const indicator::Rect& r) {
  const std::string ppm = output("grim -t ppm -g '" + std::to_string(r.x + r.width / 2) + "," +
                                 std::to_string(r.y) + " 1x1' -");
  if (ppm.size() < 3) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(ppm.data() + ppm.size() - 3);
  const uint32_t px = 0xff000000u | uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
  return px == indicator::kEdge;
}

bool awaitGrim(const indicator::Rect& r, bool shown) {
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (edgeOnScreen(r) == shown) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "x11";
  const int n = argc > 2 ? std::atoi(argv[2]) : 50;
  const bool x11 = kind == "x11";
  auto make = x11 ? indicator::NewX11Surface : indicator::NewWaylandSurface;
  std::printf("indicator on %s\n", kind.c_str());

  Display* watch = nullptr;
  indicator::Rect at;
  if (x11) {
    watch = XOpenDisplay(nullptr);
    if (watch == nullptr) return std::fprintf(stderr, "no X display\n"), 1;
    XSelectInput(watch, DefaultRootWindow(watch), SubstructureNotifyMask);
    XSync(watch, False);
  } else {
    // The headless output, as the desktop script makes it.
    at = indicator::Place({0, 0, 1280, 800});
  }

  const long before = rssKB();
  bench::Stats show, hide;
  {
    indicator::Indicator ind(indicator::Mode::kAlways, make);
    ind.Sync();
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      ind.SetState(indicator::State::Recording);
      if (!(x11 ? awaitX(watch, MapNotify) : awaitGrim(at, true))) {
        return std::fprintf(stderr, "the indicator did not appear\n"), 1;
      }
      show.add(ms(Clock::now() - t0));
      t0 = Clock::now();
      ind.SetState(indicator::State::Idle);
      if (!(x11 ? awaitX(watch, UnmapNotify) : awaitGrim(at, false))) {
        return std::fprintf(stderr, "the indicator did not go\n"), 1;
      }
      hide.add(ms(Clock::now() - t0));
    }
    show.print(x11 ? "status change -> mapped (MapNotify)" : "status change -> on screen (grim)",
               "ms");
    hide.print(x11 ? "idle -> unmapped (UnmapNotify)" : "idle -> off screen (grim)", "ms");
    if (!x11) {
      bench::Stats grim;
      for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        (void)edgeOnScreen(at);
        grim.add(ms(Clock::now() - t0));
      }
      grim.print("one grim capture (the polling step)", "ms");
    }
    // Idle after its dictations: no CPU, and what it holds.
    std::this_thread::sleep_for(200ms);
    const double cpu0 = cpuMs();
    std::this_thread::sleep_for(2s);
    const double cpu = cpuMs() - cpu0;
    const long with = rssKB();
    std::printf(
        "  idle RSS without an indicator %ld kB, with one set up and shown %ld kB: +%ld kB\n",
        before, with, with - before);
    std::printf("  CPU time over 2 s idle with the indicator: %.2f ms\n", cpu);
  }
  if (watch != nullptr) XCloseDisplay(watch);
  return 0;
}
