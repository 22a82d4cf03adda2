// Memory of `kelo debug` and of tray mode (`kelo start`, its menu shown to a
// status-bar host) (resident set, from /proc/PID/status, and where it lies,
// from /proc/PID/smaps) while idle and after spoken dictation sessions,
// against the local recognition service. Run through run.sh.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/line_process.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/localsvc_child.h"
#include "support/private_bus.h"
#include "support/tray_host.h"
#include "support/tray_start.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A "VmRSS:"-style field of /proc/PID/status, in kB; -1 when missing.
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Pss and private memory, from /proc/PID/smaps_rollup: what the process
// costs beyond the library pages it shares with others.
long rollupKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + key.size());
  }
  return total;
}

void report(const char* when, pid_t pid) {
  std::printf("  %-36s VmRSS %6.1f MB   VmHWM (peak) %6.1f MB   Pss %6.1f MB   private %6.1f MB\n",
              when, statusKB(pid, "VmRSS") / 1024.0, statusKB(pid, "VmHWM") / 1024.0,
              rollupKB(pid, "Pss:") / 1024.0,
              (rollupKB(pid, "Private_Clean:") + rollupKB(pid, "Private_Dirty:")) / 1024.0);
}

// Resident kB per mapping of /proc/PID/smaps: [heap], other anonymous memory
// (thread stacks, malloc's per-thread arenas, mmap) and each mapped file by
// name (the program, its libraries): name -> (Rss, Private_Dirty).
using Mappings = std::map<std::string, std::pair<long, long>>;

Mappings mappings(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  Mappings kb;
  std::string line, name;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, off, dev, inode, path;
      in >> perms >> off >> dev >> inode;
      std::getline(in >> std::ws, path);
      if (path.empty()) {
        name = "[anon: stacks, arenas, mmap]";
      } else if (path[0] == '[') {
        name = path;
      } else {
        name = fs::path(path).filename().string();
      }
    } else if (first == "Rss:" || first == "Private_Dirty:") {
      long v = 0;
      in >> v;
      (first == "Rss:" ? kb[name].first : kb[name].second) += v;
    }
  }
  return kb;
}

// Where the resident set lies: by kind, then the largest mappings. Files not
// mapped in `before` were loaded by the sessions and kept.
void breakdown(const Mappings& now, const Mappings* before) {
  long anon = 0, program = 0, atStart = 0, loaded = 0, total = 0;
  int loadedCount = 0;
  for (const auto& [name, v] : now) {
    total += v.first;
    if (name[0] == '[') {
      anon += v.first;
    } else if (name == "kelo") {
      program += v.first;
    } else if (before != nullptr && !before->contains(name)) {
      loaded += v.first;
      ++loadedCount;
    } else {
      atStart += v.first;
    }
  }
  std::printf("      heap, stacks, anonymous     %6.2f MB\n", anon / 1024.0);
  std::printf("      the program's pages         %6.2f MB\n", program / 1024.0);
  std::printf("      libraries mapped at start   %6.2f MB\n", atStart / 1024.0);
  if (before != nullptr) {
    std::printf("      libraries sessions loaded   %6.2f MB  (%d files)\n", loaded / 1024.0,
                loadedCount);
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(now.begin(), now.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  long rest = total;
  for (size_t i = 0; i < rows.size() && i < 14; ++i) {
    const auto& [name, v] = rows[i];
    bool isNew = before != nullptr && name[0] != '[' && !before->contains(name);
    std::printf("      %-34s Rss %6.2f MB  private dirty %6.2f MB%s\n", name.c_str(),
                v.first / 1024.0, v.second / 1024.0, isNew ? "  (loaded by a session)" : "");
    rest -= v.first;
  }
  std::printf("      %-34s Rss %6.2f MB\n", "(the rest)", rest / 1024.0);
}

// Spoken sessions through session (true once one was dictated to its end;
// each is tried up to five times), the memory reported after each and the
// breakdown after the last. 0, or 1 when a session never ended.
int measureSessions(pid_t pid, int sessions, const Mappings& atStart,
                    const std::function<bool()>& session) {
  for (int i = 1; i <= sessions; ++i) {
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) done = session();
    if (!done) {
      std::fprintf(stderr, "session %d did not end\n", i);
      return 1;
    }
    // The session ends before its threads are gone.
    std::this_thread::sleep_for(2s);
    std::string label = "2 s after spoken session " + std::to_string(i);
    report(label.c_str(), pid);
    if (i == 1 || i == sessions) {
      // And once the daemon has idled a while longer.
      std::this_thread::sleep_for(10s);
      label = "idle 12 s after spoken session " + std::to_string(i);
      report(label.c_str(), pid);
    }
  }
  const Mappings after = mappings(pid);
  breakdown(after, &atStart);
  return 0;
}

// Tray mode as a user runs it: signed in through the browser (a stand-in
// that follows the sign-in redirects) against the local service's account,
// in a private keyring, with a status-bar host showing the menu.
int trayMode(const fs::path& dir, const std::string& url, int svcPort, const fs::path& speech,
             int sessions) {
  auto bus = testsupport::PrivateBus::Start(/*with_keyring=*/true);
  if (!bus) {
    std::fprintf(stderr, "private bus: %s\n", bus.error().message().c_str());
    return 1;
  }
  auto panel = testsupport::TrayHost::Start((*bus)->Address());
  if (!panel) {
    std::fprintf(stderr, "status-bar host: %s\n", panel.error().message().c_str());
    return 1;
  }
  testsupport::ChildProcess::Options o;
  o.env =
      testsupport::TrayStartEnv(dir / "tray", (*bus)->Address(), svcPort, "dev.kelo.Bench.Memory");
  o.out = testsupport::ChildProcess::Stream::Null;
  o.err = testsupport::ChildProcess::Stream::Lines;
  auto kelo = testsupport::ChildProcess::Spawn({KELO_BINARY, "start", "--url", url}, o);
  if (!kelo) {
    std::fprintf(stderr, "kelo start: %s\n", kelo.error().message().c_str());
    return 1;
  }
  if (!(*kelo)->WaitErrLine("[lifecycle] hotkey listener started", 60s) ||
      !(*panel)->WaitRegistered(10s)) {
    std::fprintf(stderr, "kelo start did not sign in, register its menu and listen\n");
    return 1;
  }
  const pid_t pid = (*kelo)->Pid();
  std::printf("memory of tray mode, kelo start, signed in, menu on a status-bar host (pid %d)\n",
              pid);
  report("at start", pid);
  std::this_thread::sleep_for(3s);
  report("idle 3 s after start", pid);
  const Mappings atStart = mappings(pid);
  breakdown(atStart, nullptr);
  int rc = measureSessions(pid, sessions, atStart, [&] {
    sh(KELO_XKEY " 108 press");
    if (!(*kelo)->WaitErrLine("tray.SetStatus(Recording)", 2s)) {
      sh(KELO_XKEY " 108 release");
      return false;
    }
    std::this_thread::sleep_for(300ms);
    sh("paplay --latency-msec=20 --device=kelo_sink " + speech.string());
    sh(KELO_XKEY " 108 release");
    return (*kelo)->WaitErrLine("tray.SetStatus(Idle)", 60s).has_value();
  });
  (*kelo)->Stop(SIGTERM, 10s);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KELO_LOCALSVC SESSIONS\n", argv[0]);
    return 2;
  }
  const int sessions = std::atoi(argv[2]);
  char tmpl[] = "/tmp/kelo-bench-memory-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "home");

  fs::path speech = dir / "speech.wav";
  if (sh("espeak-ng -v en-us+klatt -s 150 -w " + (dir / "raw.wav").string() +
         " 'the quick brown fox jumps over the lazy dog' && sox " + (dir / "raw.wav").string() +
         " " + speech.string() + " pad 0 0.5") != 0) {
    return 1;
  }
  auto svc = localsvc::Child::Start(argv[1], {"--port", "0"});
  if (!svc) {
    std::fprintf(stderr, "local service: %s\n", svc.error().message().c_str());
    return 1;
  }

  int rc = 0;
  {
    e2e::LineProcess kelo(KELO_BINARY, {"debug", "--url", (*svc)->URL()},
                          {{"HOME", (dir / "home").string()},
                           {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
                           {"TALVERN_API_KEY", "local-key"}},
                          (dir / "kelo.err").string());
    if (!kelo.WaitLine("kelo debug", 20s)) {
      std::fprintf(stderr, "kelo debug did not start\n");
      return 1;
    }
    std::printf("memory of kelo debug (pid %d)\n", kelo.Pid());
    report("at start", kelo.Pid());
    std::this_thread::sleep_for(3s);
    report("idle 3 s after start", kelo.Pid());
    const Mappings atStart = mappings(kelo.Pid());
    breakdown(atStart, nullptr);
    std::printf("  %-36s target: under 20 MB idle\n", "");

    rc = measureSessions(kelo.Pid(), sessions, atStart, [&] {
      sh(KELO_XKEY " 108 press");
      std::this_thread::sleep_for(300ms);
      sh("paplay --latency-msec=20 --device=kelo_sink " + speech.string());
      sh(KELO_XKEY " 108 release");
      return kelo.WaitLine("[debug] ", 30s).has_value();
    });
    if (rc != 0) std::fprintf(stderr, "%s", kelo.printed().c_str());
  }
  if (rc == 0) rc = trayMode(dir, (*svc)->URL(), (*svc)->Port(), speech, sessions);
  (*svc)->Stop();
  fs::remove_all(dir);
  return rc;
}
