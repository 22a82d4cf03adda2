// Key press to first captured audio: from the call that starts a session's
// recorder (Recorder::New, then Start) to its first chunk, on the desktop's
// default input. Each process is a fresh daemon: its first session is "cold",
// the later ones "warm". Two ways of running sessions side by side:
//   - per session: every session initialises PortAudio afresh (no Standby);
//   - standby: a Standby prepared at start-up, as the controller keeps one.
// Also the process's resident memory while idle, before the first session and
// after the last.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "common/stats.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::Stats;

double rssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// One session: milliseconds from New to the first chunk, or -1 on failure.
double session() {
  base::Channel<std::string> out(512);
  auto t0 = Clock::now();
  auto rec = audio::Recorder::New(out);
  if (!rec || !(*rec)->Start()) return -1;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto first = out.Receive(ctx);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Speak for a moment, as a short dictation does.
  for (int i = 0; first && i < 3; ++i) (void)out.Receive(ctx);
  cancel();
  (*rec)->Stop();
  (*rec)->Close();
  return first ? ms : -1;
}

// A fresh process: its timings and memory, one line per value, on `fd`.
enum class Mode { PerSession, Standby };

void child(Mode mode, int sessions, int fd) {
  std::optional<audio::Standby> s;
  if (mode != Mode::PerSession) {
    s.emplace();
    (void)s->WaitReady(20s);
  }
  std::this_thread::sleep_for(300ms);  // the daemon idles before the first press
  std::string res = "rss0 " + std::to_string(rssMB()) + "\n";
  for (int i = 0; i < sessions; ++i) {
    res += (i == 0 ? "cold " : "warm ") + std::to_string(session()) + "\n";
    std::this_thread::sleep_for(300ms);
  }
  res += "rss1 " + std::to_string(rssMB()) + "\n";
  (void)!write(fd, res.data(), res.size());
}

struct Result {
  Stats cold, warm, rss0, rss1;
  int failed = 0;
};

Result run(Mode mode, int processes, int sessions) {
  Result r;
  for (int p = 0; p < processes; ++p) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(mode, sessions, fds[1]);
      _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      std::string key = line.substr(0, line.find(' '));
      double v = std::atof(line.c_str() + key.size());
      if ((key == "cold" || key == "warm") && v < 0) {
        ++r.failed;
        continue;
      }
      (key == "cold" ? r.cold : key == "warm" ? r.warm : key == "rss0" ? r.rss0 : r.rss1).add(v);
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int processes = argc > 1 ? std::atoi(argv[1]) : 10;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 10;
  std::printf(
      "key press to first captured chunk (floor: one 512-frame buffer, 32 ms); "
      "%d processes x %d sessions each\n",
      processes, sessions);
  // A freshly started sound server takes its time over the very first
  // stream; that is no daemon's start, so it is left out.
  (void)run(Mode::PerSession, 1, 1);
  for (Mode mode : {Mode::PerSession, Mode::Standby}) {
    Result r = run(mode, processes, sessions);
    std::printf("%s\n", mode == Mode::PerSession ? "per session (no standby)"
                                                 : "standby (prepared at start-up)");
    r.cold.print("cold: first session", "ms");
    r.warm.print("warm: later sessions", "ms");
    r.rss0.print("idle RSS before the first session", "MB");
    r.rss1.print("idle RSS after the last session", "MB");
    if (r.failed > 0) std::printf("  FAILED sessions: %d\n", r.failed);
  }
  return 0;
}
