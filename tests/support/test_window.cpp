#include "support/test_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

const char* TestWindowPath() { return KELO_TESTWIN_PATH; }

base::Result<std::unique_ptr<TestWindow>> TestWindow::Create(const std::string& title) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return base::Fail("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  const char* path = TestWindowPath();
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(title.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return base::Fail(base::Errorf("spawn {}: {}", path, strerror(rc)));
  }
  std::unique_ptr<TestWindow> w(new TestWindow());
  w->pid_ = pid;
  w->in_ = toChild[1];
  w->out_ = fromChild[0];
  if (w->readLine(10s) != "ready") return base::Fail("test window did not map");
  if (!w->Activate()) return base::Fail("test window did not become active");
  return w;
}

TestWindow::~TestWindow() {
  if (in_ >= 0) close(in_);  // EOF makes the window quit
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string TestWindow::readLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return "<timeout>";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = read(out_, tmp, sizeof tmp);
    if (n <= 0) return "<eof>";
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string TestWindow::call(const std::string& line, std::chrono::milliseconds timeout) {
  std::string msg = line + "\n";
  if (write(in_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "<eof>";
  return readLine(timeout);
}

bool TestWindow::FocusEntry() { return call("focus-entry", 5s) == "ok"; }
bool TestWindow::FocusView() { return call("focus-view", 5s) == "ok"; }
bool TestWindow::Activate() { return call("activate", 5s) == "active"; }

namespace {
std::string unquote(const std::string& s) {
  try {
    return nlohmann::json::parse(s).get<std::string>();
  } catch (const std::exception&) {
    return s;  // "<timeout>" and the like, as they are
  }
}
}  // namespace

std::string TestWindow::EntryText() { return unquote(call("entry", 5s)); }
std::string TestWindow::ViewText() { return unquote(call("view", 5s)); }
bool TestWindow::SetEntryText(const std::string& s) {
  return call("set-entry " + nlohmann::json(s).dump(), 5s) == "ok";
}
bool TestWindow::SetViewText(const std::string& s) {
  return call("set-view " + nlohmann::json(s).dump(), 5s) == "ok";
}
unsigned long TestWindow::WindowId() { return std::stoul("0" + call("xid", 5s)); }

std::string TestWindow::waitText(const char* cmd, const std::string& want,
                                 std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    got = unquote(call(cmd, 5s));
    if (got == want || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(20ms);
  }
}

std::string TestWindow::WaitEntryText(const std::string& want, std::chrono::milliseconds timeout) {
  return waitText("entry", want, timeout);
}
std::string TestWindow::WaitViewText(const std::string& want, std::chrono::milliseconds timeout) {
  return waitText("view", want, timeout);
}

}  // namespace testsupport
