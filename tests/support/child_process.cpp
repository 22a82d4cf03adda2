/*
 * Starts a program in a process group of its own, with chosen streams and environment, and hands
 * its output back as lines. Spawn sets up the pipes and a reader thread for each piped output;
 * readLines fills a channel, and ReadLine and its relatives take from it with a deadline. pid_ and
 * status_ track the child: reap sets status_ once, after which the group is not signalled again.
 * Stop ends the child and joins the readers, and the destructor goes through it, so no thread
 * outlives the object it points to.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/context.h"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// -1 marks an end that is not open, so closeBoth skips pipes the options did not ask for.
// Close-on-exec keeps the originals out of the started program, which gets the copies made by
// dup2.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

std::optional<std::string> receive(base::Channel<std::string>& ch,
                                   std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto line = ch.Receive(ctx);
  cancel();
  return line;
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(
    const std::vector<std::string>& args, Options opts) {
  if (args.empty()) return base::Fail("spawn: no program");
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  Pipe in, out, err, fd3;
  auto fail = [&](const std::string& what, int code) {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
    fd3.closeBoth();
    return base::Fail(base::Errorf("{} {}: {}", what, args[0], std::strerror(code)));
  };
  if ((opts.stdinPipe && !in.open()) || (opts.out == Stream::Lines && !out.open()) ||
      (opts.err == Stream::Lines && !err.open()) || (opts.displayFd >= 0 && !fd3.open())) {
    return fail("pipe for", errno);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinPipe) {
    // A child that has gone must fail Write, not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  auto route = [&](Stream s, int fd, const Pipe& p) {
    switch (s) {
      case Stream::Lines:
        posix_spawn_file_actions_adddup2(&fa, p.w, fd);
        break;
      case Stream::Null:
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
        break;
      case Stream::File:
        posix_spawn_file_actions_addopen(&fa, fd, opts.errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case Stream::Inherit:
        break;
    }
  };
  route(opts.out, 1, out);
  route(opts.err, 2, err);
  if (opts.displayFd >= 0) posix_spawn_file_actions_adddup2(&fa, fd3.w, opts.displayFd);

  // The environment: the test's own (or none) with the options' entries set.
  std::map<std::string, std::string> vars;
  if (!opts.clearEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
  }
  // Removal comes before setting, so a name in both unsetEnv and env ends up set.
  for (const auto& k : opts.unsetEnv) vars.erase(k);
  for (const auto& [k, v] : opts.env) vars[k] = v;
  std::vector<std::string> envStrings;
  envStrings.reserve(vars.size());
  for (const auto& [k, v] : vars) envStrings.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  // envp points into envStrings, which must not change from here until the spawn. The same holds
  // for argv and argStrings.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // setpriv sets the death signal and then becomes the program, same pid.
  std::vector<std::string> argStrings;
  if (opts.dieWithTest) argStrings = {"setpriv", "--pdeathsig", "TERM", "--"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A group of its own, so ending it ends whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid_) reach
  // the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = argStrings[0].find('/') == std::string::npos
               ? posix_spawnp(&c->pid_, argv[0], &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&c->pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn calls return the error number instead of setting errno. With pid_ back at -1, the
  // destructor of c signals nothing.
  if (rc != 0) {
    c->pid_ = -1;
    return fail("start", rc);
  }
  // The child's ends must go: while the test itself held a write end, the readers would never see
  // end of file.
  if (in.r >= 0) ::close(in.r);
  if (out.w >= 0) ::close(out.w);
  if (err.w >= 0) ::close(err.w);
  if (fd3.w >= 0) ::close(fd3.w);
  c->in_ = in.w;
  c->fd3_ = fd3.r;
  ChildProcess* self = c.get();
  if (out.r >= 0) {
    // The reader owns fd and closes it. The bare pointer to the object stays valid because Stop
    // joins the thread.
    c->outReader_ = std::thread([self, fd = out.r] { self->readLines(fd, &self->out_); });
  } else {
    // With no reader to end this channel, it is closed here so that ReadLine need not wait out its
    // timeout.
    c->out_.Close();
  }
  if (err.r >= 0) {
    c->errReader_ = std::thread([self, fd = err.r] { self->readLines(fd, &self->err_); });
  } else {
    c->err_.Close();
  }
  return c;
}

// Lines that do not fit are dropped rather than holding up the child. A
// process that left the group may keep the pipe open: once the child is
// stopped, the reader ends at the first quiet moment.
void ChildProcess::readLines(int fd, base::Channel<std::string>* ch) {
  // Keeps the unfinished line between reads: "ab", a line break and "cd", then "e" and a line
  // break, give the lines ab and cde.
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waking every 100 ms lets the loop look at stopping_, which counts only when the pipe is
    // quiet, so waiting output is still read.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (stopping_.load()) break;
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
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

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  return receive(out_, timeout);
}

std::optional<std::string> ChildProcess::ReadErrLine(std::chrono::milliseconds timeout) {
  return receive(err_, timeout);
}

std::optional<std::string> ChildProcess::WaitLine(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
  // One deadline covers the whole search, so skipped lines do not extend it.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             until - std::chrono::steady_clock::now()))) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

std::optional<std::string> ChildProcess::WaitErrLine(std::string_view needle,
                                                     std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (auto line = ReadErrLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             until - std::chrono::steady_clock::now()))) {
    if (line->find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

// Reads one byte at a time so that nothing past the line break is taken and the next call starts
// on the next line. On a timeout or end of file the characters gathered so far are dropped.
std::optional<std::string> ChildProcess::ReadFdLine(std::chrono::milliseconds timeout) {
  if (fd3_ < 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd3_, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so left is checked first.
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char c;
    if (::read(fd3_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool ChildProcess::Write(std::string_view data) {
  // A pipe may take only part of the data, so the loop goes on with the rest.
  while (in_ >= 0 && !data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return in_ >= 0;
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Reaps the child once it has exited. Before that, the rest of its group is
// killed: while the child is a zombie its pid, and so the group's id, cannot
// be reused by another process.
void ChildProcess::reap(bool block) {
  // Once status_ is set the pid may belong to another process, so it is not touched again.
  if (pid_ <= 0 || status_) return;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT reports the exit but leaves the zombie in place for the kill below. info starts
    // zeroed, so with WNOHANG an si_pid of 0 means nothing has exited.
    int r =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (info.si_pid == 0) return;  // still running
    break;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

// Calls reap at least once, so a zero timeout is a plain check. Finding the child gone also kills
// what is left of its group.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    reap(false);
    if (status_ || pid_ <= 0 || std::chrono::steady_clock::now() >= until) return status_;
    std::this_thread::sleep_for(10ms);
  }
}

// stopping_ is set only after the child is dealt with, so the readers keep draining the pipes
// while it winds down. A later call skips the signals and finds the descriptors at -1 and the
// threads already joined. The result is -1 when no child was started.
int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, sig);
    ::kill(-pid_, SIGCONT);  // a stopped child would not act on sig
    if (!Wait(grace)) {
      ::kill(-pid_, SIGKILL);
      reap(true);
    }
  }
  CloseStdin();
  stopping_ = true;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (fd3_ >= 0) ::close(fd3_);
  fd3_ = -1;
  return status_.value_or(-1);
}

// The pid_ check matters: with pid_ at -1, kill(-pid_) would address process 1.
bool ChildProcess::Signal(int sig) const { return pid_ > 0 && !status_ && ::kill(-pid_, sig) == 0; }

ChildProcess::~ChildProcess() { Stop(SIGTERM, 5s); }

// Reading standard output to its end first does not stall the child, because the other reader
// thread empties standard error meanwhile. wait applies to each line, not to the whole output. If
// the start fails, err holds the reason and status stays -1; a child still running at the end is
// stopped by the destructor.
RunOutcome RunToEnd(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds wait) {
  ChildProcess::Options o;
  o.clearEnv = true;
  o.env = env;
  o.err = ChildProcess::Stream::Lines;
  RunOutcome r;
  auto p = ChildProcess::Spawn(args, o);
  if (!p) {
    r.err = p.error().message();
    return r;
  }
  while (auto line = (*p)->ReadLine(wait)) r.out += *line + "\n";
  while (auto line = (*p)->ReadErrLine(std::chrono::seconds(5))) r.err += *line + "\n";
  auto status = (*p)->Wait(wait);
  // An exit with code 3 gives 3; death by a signal, or no status in time, gives -1.
  r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

}  // namespace testsupport
