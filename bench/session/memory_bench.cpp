// Memory of `kelo debug` (resident set, from /proc/PID/status) while idle
// and through spoken dictation sessions, against the local recognition
// service. Run through run.sh.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/line_process.h"
#include "support/localsvc_child.h"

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

void report(const char* when, pid_t pid) {
  std::printf("  %-36s VmRSS %6.1f MB   VmHWM (peak) %6.1f MB\n", when,
              statusKB(pid, "VmRSS") / 1024.0, statusKB(pid, "VmHWM") / 1024.0);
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
    report("idle, 3 s after start", kelo.Pid());
    std::printf("  %-36s target: under 20 MB idle\n", "");

    for (int i = 1; i <= sessions; ++i) {
      bool saved = false;
      for (int attempt = 0; attempt < 5 && !saved; ++attempt) {
        sh(KELO_XKEY " 108 press");
        std::this_thread::sleep_for(300ms);
        sh("paplay --latency-msec=20 --device=kelo_sink " + speech.string());
        sh(KELO_XKEY " 108 release");
        saved = kelo.WaitLine("[debug] ", 30s).has_value();
      }
      if (!saved) {
        std::fprintf(stderr, "session %d wrote no session file\n%s", i, kelo.printed().c_str());
        rc = 1;
        break;
      }
      std::string label = "after spoken session " + std::to_string(i);
      report(label.c_str(), kelo.Pid());
    }
    std::this_thread::sleep_for(2s);
    report("idle again, 2 s later", kelo.Pid());
  }
  (*svc)->Stop();
  fs::remove_all(dir);
  return rc;
}
