#include "localsvc/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace localsvc {

namespace {

// Reads lines from fd until end of file and hands them over; the channel is
// closed at the end. Lines that do not fit are dropped rather than blocking
// the child.
void readLines(int fd, base::Channel<std::string>* ch) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      ch->TrySend(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) ch->TrySend(pending);
  ::close(fd);
  ch->Close();
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& binary,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds ready) {
  int outPipe[2], logPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(logPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, logPipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::unique_ptr<Child> c(new Child());
  int rc = posix_spawn(&c->pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(logPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(logPipe[0]);
    c->pid_ = -1;
    return base::Fail(base::Errorf("start {}: {}", binary, std::strerror(rc)));
  }
  c->outReader_ = std::thread(readLines, outPipe[0], &c->out_);
  c->logReader_ = std::thread(readLines, logPipe[0], &c->log_);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), ready);
  auto line = c->out_.Receive(ctx);
  cancel();
  constexpr std::string_view kPrefix = "listening on ";
  if (!line || line->rfind(kPrefix, 0) != 0) {
    return base::Fail(base::Errorf("{} did not report listening (got {})", binary,
                                   line ? *line : std::string("nothing")));
  }
  c->url_ = line->substr(kPrefix.size());
  auto colon = c->url_.rfind(':');
  c->port_ = std::atoi(c->url_.c_str() + colon + 1);
  return c;
}

std::optional<std::string> Child::WaitForLog(std::string_view needle,
                                             std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  std::optional<std::string> found;
  while (auto line = log_.Receive(ctx)) {
    if (line->find(needle) != std::string::npos) {
      found = std::move(line);
      break;
    }
  }
  cancel();
  return found;
}

int Child::Stop(std::chrono::milliseconds killAfter) {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + killAfter;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (outReader_.joinable()) outReader_.join();
  if (logReader_.joinable()) logReader_.join();
  return status_;
}

Child::~Child() { Stop(); }

}  // namespace localsvc
