// A state change in the daemon to the line a `kelo status --follow` reader
// gets: through the socket's own client, and through the real command.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/stats.h"
#include "hotkey/ptt.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string stateLine(int i) { return R"({"state":"recording","n":)" + std::to_string(i) + "}"; }

// Waits until seen reaches want, at most 5 s.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  // Below every n sent, so wait(0) blocks until a first line has been read.
  int last = -1;
  void set(int n) {
    std::lock_guard l(mu);
    last = n;
    cv.notify_all();
  }
  bool wait(int want) {
    std::unique_lock l(mu);
    // Tests >= and not ==: a reader that went from 4 straight to 6 still satisfies wait(5). False
    // means the time ran out.
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return last >= want; });
  }
};

// Steps over the four characters of the quoted name and its colon and lets atoi stop at the brace,
// so a line ending in "n":12} gives 12. A line without the field gives -1, which meets no wait.
int number(const std::string& line) {
  auto at = line.find("\"n\":");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/kelo-bench-status-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string socket = (dir / "kelo" / "ptt.sock").string();
  auto server =
      hotkey::PttServer::Create({.path = socket}, [](const hotkey::Event&) { return true; });
  if (!server) {
    std::fprintf(stderr, "bench_status: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->SetStatus(stateLine(0));

  std::printf("kelo status --follow: state change -> line read\n");
  {
    Seen seen;
    std::thread reader([&] {
      (void)hotkey::ReadStatus(socket, true, [&](const std::string& line) {
        seen.set(number(line));
        return number(line) < n;
      });
    });
    // Waiting for the status set before the reader started keeps the cost of connecting out of the
    // first sample.
    seen.wait(0);
    bench::Stats s;
    for (int i = 1; i <= n; ++i) {
      auto t0 = Clock::now();
      (*server)->SetStatus(stateLine(i));
      if (!seen.wait(i)) break;
      s.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    reader.join();
    s.print("follower on the socket", "ms", 50, "<");
  }

  // The real command in a process of its own, its lines read from a pipe.
  {
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      execl(KELO_BINARY, KELO_BINARY, "status", "--follow", static_cast<char*>(nullptr));
      // Reached only if execl failed. Plain exit would flush this copy of the parent's stdio
      // buffer and could print the heading twice.
      _exit(127);
    }
    // The parent's copy must go, or read would never report end of file after the child ended.
    close(out[1]);
    // kelo looks for $XDG_RUNTIME_DIR/kelo/ptt.sock.
    std::string buf;
    // Takes whole lines from buf until one has an n of at least want. A part line stays there for
    // the next read to complete, and lines after the match stay for the next call.
    auto readUntil = [&](int want) {
      const auto until = Clock::now() + std::chrono::seconds(5);
      for (;;) {
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          int got = number(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          if (got >= want) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0) return false;
        buf.append(chunk, static_cast<size_t>(got));
      }
    };
    bench::Stats s;
    (*server)->SetStatus(stateLine(1000));
    // With the default 200 changes the state left over is n = 200, so only the new line can meet
    // 1000, and the process has started before timing begins.
    if (readUntil(1000)) {
      for (int i = 1; i <= n; ++i) {
        auto t0 = Clock::now();
        (*server)->SetStatus(stateLine(1000 + i));
        if (!readUntil(1000 + i)) break;
        s.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    // A follower runs on while the daemon lives, so it is stopped here and then collected.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    s.print("kelo status --follow (a process)", "ms", 50, "<");
  }
  server->reset();
  fs::remove_all(dir);
  return 0;
}
