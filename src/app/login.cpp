// `kelo login`: reads an API key from standard input and stores it in the
// credential store.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "app/commands.h"
#include "app/keys.h"
#include "base/secret.h"
#include "config/app_id.h"
#include "keychain/store.h"

namespace app {

namespace {

// The terminal as it was, for the signal handler: a key typed at a prompt
// that is interrupted must not leave the shell without echo.
int hiddenFd = -1;
termios shownMode, hiddenMode;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void onSignal(int sig) {
  int saved = errno;
  ::tcsetattr(hiddenFd, TCSANOW, &shownMode);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only a stop comes back here, when the job is continued: hide the input
  // again and keep watching.
  struct sigaction act {};
  act.sa_handler = onSignal;
  act.sa_flags = SA_RESTART;
  ::sigaction(sig, &act, nullptr);
  ::tcsetattr(hiddenFd, TCSANOW, &hiddenMode);
  errno = saved;
}

// Echo off on a terminal while it lives; the echo comes back on every way
// out, a signal included.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) {
    if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &shownMode) != 0) return;
    hiddenMode = shownMode;
    hiddenMode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hiddenMode.c_lflag |= ECHONL;  // the Enter still ends the line on screen
    hiddenFd = fd;
    struct sigaction act {};
    act.sa_handler = onSignal;
    act.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &act, &old_[i]);
    ::tcsetattr(fd, TCSAFLUSH, &hiddenMode);
  }
  ~HiddenInput() {
    if (hiddenFd < 0) return;
    ::tcsetattr(hiddenFd, TCSANOW, &shownMode);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    hiddenFd = -1;
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  struct sigaction old_[std::size(kSignals)]{};
};

}  // namespace

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

base::Result<void> loginWith(std::istream& in, std::ostream& out, keychain::Store& store,
                             int terminal) {
  std::string line;
  {
    HiddenInput hidden(terminal);
    out << "Talvern API key: " << std::flush;
    std::getline(in, line);
  }
  // Input that ends before a newline is a failed read, like any other.
  if (in.eof()) return base::Fail("EOF");
  if (in.fail()) return base::Fail(std::strerror(errno ? errno : EIO));
  std::string key = trimSpace(line);
  if (key.empty()) return base::Fail("API key cannot be empty");
  if (!base::IsSafeSecret(key)) return base::Fail("API key contains a control character");
  if (auto st = store.Save(keychain::kAPIKey, key); !st) {
    return base::Fail(base::Wrap("save", st.error()));
  }
  out << "API key saved.\n" << std::flush;
  return base::Ok();
}

base::Result<void> loginCommand() {
  auto store = keychain::NewSystemStore(config::AppID());
  return loginWith(std::cin, std::cout, *store, STDIN_FILENO);
}

}  // namespace app
