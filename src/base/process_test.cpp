// Children: what they inherit, and how their failures are told.
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A browser started while we hold a socket without close-on-exec, with
// secrets in the environment and signals blocked, gets none of them.
TEST(StartProgram, TheChildGetsNoDescriptorSecretOrBlockedSignalOfOurs) {
  setenv("OPENAI_API_KEY", "sk-secret", 1);
  setenv("KELO_WORKOS_CLIENT_SECRET", "wos-secret", 1);
  setenv("KELO_PROCESS_TEST", "plain", 1);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // A socket numbered 0 to 2 would be allowed in the child, and the check of its descriptors would
  // prove nothing.
  ASSERT_GE(sock, 3);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // SIGTERM must still be blocked during this call, since a child starts with the mask of the
  // thread that spawns it unless told otherwise. The sleep outlasts the 50 ms grace, so a pid
  // comes back.
  auto pid = StartProgram({"sleep", "30"}, 50ms);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(sock);
  unsetenv("OPENAI_API_KEY");
  unsetenv("KELO_WORKOS_CLIENT_SECRET");
  ASSERT_TRUE(pid) << pid.error().message();
  const fs::path proc = "/proc/" + std::to_string(*pid);

  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename());
  // Directory order is unspecified, so sort before comparing.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  std::string env = slurp(proc / "environ");
  // Both values set above contain "secret" in lower case, while the variable names are in upper
  // case, so this looks for the values.
  EXPECT_EQ(env.find("secret"), std::string::npos);
  EXPECT_NE(env.find("KELO_PROCESS_TEST=plain"), std::string::npos);
  // The mask is in hexadecimal with signal N at bit N-1; a blocked SIGTERM (15) would show as 4000
  // at the end.
  EXPECT_NE(slurp(proc / "status").find("SigBlk:\t0000000000000000"), std::string::npos);
  EXPECT_EQ(getpgid(*pid), *pid) << "a group of its own";

  // Once it ends it is reaped: no zombie stays behind.
  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  // A zombie keeps its /proc entry until it is waited for, so the entry going away shows that the
  // watching thread has reaped it.
  EXPECT_FALSE(testsupport::Eventually<bool>([&] { return fs::exists(proc); }, false, 10s));
}

TEST(StartProgram, AFailureWithinTheGraceIsTheErrorALaterOneIsLogged) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"false"}, "exit status 1"},
      {{"/nonexistent/opener"}, "exec: /nonexistent/opener: No such file or directory"},
      {{"sh", "-c", "kill -9 $$"}, "sh killed by signal 9"},
  };
  for (const auto& c : cases) {
    // The long grace costs no time, as the wait stops when the child ends, and it keeps a slow
    // machine from turning a failure into a pid.
    auto r = StartProgram(c.argv, 30s);
    ASSERT_FALSE(r) << c.argv.front();
    EXPECT_EQ(r.error().message(), c.want);
  }

  testsupport::LogCapture log;
  // The grace runs out while sleep is still running, so by the kill below the caller has its
  // answer and the death can only be logged.
  auto r = StartProgram({"sleep", "30"}, 10ms);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(kill(*r, SIGKILL), 0);
  EXPECT_TRUE(
      testsupport::Eventually<bool>([&] { return log.Has("sleep killed by signal 9"); }, true, 10s))
      << log.Text();
}

// A command whose output we read: both streams into our pipe, nothing from
// our terminal, and signals we ignore are the child's defaults again.
TEST(Spawn, RedirectsTheStreamsAndResetsTheSignals) {
  setenv("KELO_WORKOS_CLIENT_SECRET", "wos-secret", 1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto pid =
      Spawn({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; env; cat; echo to-stderr >&2"},
            {true, fds[1], fds[1]});
  signal(SIGPIPE, oldPipe);
  unsetenv("KELO_WORKOS_CLIENT_SECRET");
  ::close(fds[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  auto ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(ign + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(out.find("wos-secret"), std::string::npos);
  EXPECT_NE(out.find("\nto-stderr\n"), std::string::npos) << out;

  auto missing = Spawn({"/nonexistent/systemctl"}, {true, -1, -1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: /nonexistent/systemctl: No such file or directory");
}

TEST(RunCaptured, CapturesBothStreamsAndEndsAProgramThatHangs) {
  auto r = RunCaptured({"sh", "-c", "echo out; echo err >&2; exit 3"}, 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 3);
  EXPECT_EQ(r->output, "out\nerr\n");

  auto big = RunCaptured({"head", "-c", "100000", "/dev/zero"}, 30s, 10);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->output.size(), 10u);

  // A child it left behind holds the pipe: it is killed too, with the group.
  auto hung = RunCaptured({"sh", "-c", "sleep 300 & echo started; wait"}, 300ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "sh: no end within 300ms");

  auto missing = RunCaptured({"/nonexistent/systemctl"}, 30s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: /nonexistent/systemctl: No such file or directory");
}

// A clipboard program gets the text on its standard input, all of it, and
// its failures come back with what it said; one that never answers, or
// leaves a process behind, does not hold us.
TEST(RunWithInput, TheInputArrivesWholeAndFailuresAreTold) {
  char tmpl[] = "/tmp/kelo-runinput-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::string big(1 << 20, 'x');
  big += "\n'quoted' $(not run) \xc3\xa4";
  auto r = RunWithInput({"sh", "-c", "cat > \"$0\"", (dir / "got").string()}, big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(slurp(dir / "got") == big);

  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo 'no display\033[31m' >&2; echo more >&2; exit 3"},
       "sh: exit status 3: no display [31m"},
      {{"sh", "-c", "exec 0<&-; kill -9 $$"}, "sh killed by signal 9"},
      {{"kelo-no-such-program"}, "exec: kelo-no-such-program: No such file or directory"},
      // It reads nothing and ends at once: EPIPE, not SIGPIPE for us.
      {{"sh", "-c", "exit 4"}, "sh: exit status 4"},
      {{"sleep", "30"}, "sleep: no answer within 300ms"},
  };
  for (const auto& c : cases) {
    auto got = RunWithInput(c.argv, big, 300ms);
    ASSERT_FALSE(got) << c.argv.front();
    EXPECT_EQ(got.error().message(), c.want);
  }

  // Like xclip: it forks an owner that stays, holding our stderr pipe.
  auto stays = RunWithInput({"sh", "-c", "cat >/dev/null; (sleep 3 &) ; exit 0"}, "text", 10s);
  EXPECT_TRUE(stays) << stays.error().message();
  std::filesystem::remove_all(dir);
}

TEST(ChildEnvironment, LeavesOutOnlyTheSecrets) {
  for (const char* name :
       {"OPENAI_API_KEY", "TALVERN_API_KEY", "KELO_WORKOS_CLIENT_SECRET", "KELO_LOCALSVC_KEY",
        "KELO_LOCALSVC_CHAT_KEY", "KELO_LOCALSVC_CLIENT_SECRET"}) {
    EXPECT_TRUE(IsSecretVariable(name)) << name;
  }
  // Near misses: OPENAI_API_KEY_FILE begins with a whole secret name, and the empty name must not
  // match either.
  for (const char* name : {"PATH", "KELO_APP_ID", "OPENAI_BASE_URL", "OPENAI_API_KEY_FILE", ""}) {
    EXPECT_FALSE(IsSecretVariable(name)) << name;
  }
}

}  // namespace
}  // namespace base
