// The real `kelo start` on the headless desktop with the local service, first
// start with no credentials in a private keyring: the browser sign-in (a
// stand-in xdg-open that follows the redirects), the permission check, a
// spoken sentence typed into the GTK window, the status read from the menu
// as a panel reads it, and Quit clicked there.
#include "support/tray_start.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/localsvc_child.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/test_window.h"
#include "support/tray_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return testsupport::Shell(cmd); }

// kelo's log, read as it is written; every line read is kept for the report.
class Log {
 public:
  explicit Log(testsupport::ChildProcess& p) : p_(p) {}
  bool Wait(const std::string& needle, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (auto l = p_.ReadErrLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               until - std::chrono::steady_clock::now()))) {
      text_ += *l + "\n";
      if (l->find(needle) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& Text() const { return text_; }

 private:
  testsupport::ChildProcess& p_;
  std::string text_;
};

TEST(TrayStart, FirstStartSignsInAndDictates) {
  char tmpl[] = "/tmp/kelo-e2e-tray-XXXXXX";
  fs::path dir = mkdtemp(tmpl);

  fs::path speech = dir / "speech.wav";
  ASSERT_EQ(sh("espeak-ng -v en-us+klatt -s 150 -w " + (dir / "raw.wav").string() +
               " 'the quick brown fox jumps over the lazy dog'"),
            0);
  ASSERT_EQ(sh("sox " + (dir / "raw.wav").string() + " " + speech.string() + " pad 0 1"), 0);

  auto bus = testsupport::PrivateBus::Start(/*with_keyring=*/true);
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  ASSERT_TRUE((*svc)->WaitRecogniser()) << "the recogniser never became ready";
  std::string base = "http://127.0.0.1:" + std::to_string((*svc)->Port());

  auto win = testsupport::TestWindow::Create("kelo-tray-e2e");
  ASSERT_TRUE(win.has_value()) << win.error().message();
  ASSERT_TRUE((*win)->FocusEntry());

  // The panel, on the bus kelo is given, before kelo registers with it.
  auto panel = testsupport::TrayHost::Start((*bus)->Address());
  ASSERT_TRUE(panel.has_value()) << panel.error().message();
  auto statusLine = [&]() -> std::string {
    auto menu = (*panel)->Layout();
    if (!menu) return "no menu: " + menu.error().message();
    const auto* item = menu->Find("Kelo — ");
    return item ? item->Text() : "no status line";
  };
  // The log names a status as it is handed to the menu's loop, which shows it
  // a moment later.
  auto shownStatus = [&](const std::string& want) {
    std::string line = statusLine();
    for (int i = 0; i < 100 && line != want; ++i) {
      std::this_thread::sleep_for(50ms);
      line = statusLine();
    }
    return line;
  };

  testsupport::ChildProcess::Options o;
  o.env =
      testsupport::TrayStartEnv(dir, (*bus)->Address(), (*svc)->Port(), "dev.kelo.Test.TrayStart");
  o.out = testsupport::ChildProcess::Stream::Null;
  o.err = testsupport::ChildProcess::Stream::Lines;
  auto kelo = testsupport::ChildProcess::Spawn({KELO_BINARY, "start", "--url", (*svc)->URL()}, o);
  ASSERT_TRUE(kelo.has_value()) << kelo.error().message();
  Log log(**kelo);

  ASSERT_TRUE(log.Wait("[lifecycle] desktop layer: X11", 30s)) << log.Text();
  // First start: signed out, then signed in through the browser by itself.
  ASSERT_TRUE(
      log.Wait("startup=NoCredentials: no credentials found — signing in through the browser", 10s))
      << log.Text();
  ASSERT_TRUE(log.Wait("[lifecycle] tray.SetStatus(Unauthenticated)", 30s)) << log.Text();
  ASSERT_TRUE(log.Wait("[lifecycle] onReady: auto-invoking OnSignIn", 10s)) << log.Text();
  ASSERT_TRUE(log.Wait("[lifecycle] OnSignIn: success", 30s)) << log.Text();
  ASSERT_TRUE(log.Wait("[lifecycle] tray.SetStatus(Idle)", 10s)) << log.Text();
  // The desktop gives input control and a microphone: no wait, no notice.
  ASSERT_TRUE(log.Wait("[lifecycle] waitForPermissions: all permissions already granted", 20s))
      << log.Text();
  ASSERT_TRUE(log.Wait("[lifecycle] hotkey listener started", 20s)) << log.Text();
  EXPECT_EQ(testsupport::ReadFile((dir / "opened").string()).rfind(base + "/user_management/", 0),
            0u);

  // Right Alt held (retried until the listener hears it), the sentence
  // spoken, the key released.
  bool recording = false;
  for (int attempt = 0; attempt < 20 && !recording; ++attempt) {
    ASSERT_EQ(sh(KELO_XKEY " 108 press"), 0);
    recording = log.Wait("[lifecycle] tray.SetStatus(Recording)", 2s);
    if (!recording) {
      ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
    }
  }
  ASSERT_TRUE(recording) << log.Text();
  ASSERT_TRUE((*panel)->WaitRegistered(10s)) << log.Text();
  EXPECT_EQ(shownStatus("Kelo — recording"), "Kelo — recording");
  std::this_thread::sleep_for(500ms);  // the recognition session connects
  ASSERT_EQ(sh("paplay --latency-msec=20 --device=kelo_sink " + speech.string()), 0);
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  ASSERT_TRUE(log.Wait("[lifecycle] tray.SetStatus(Transcribing)", 20s)) << log.Text();
  ASSERT_TRUE(log.Wait("[lifecycle] tray.SetStatus(Idle)", 60s)) << log.Text();

  EXPECT_EQ(shownStatus("Kelo — idle"), "Kelo — idle");
  auto props = (*panel)->Props();
  ASSERT_TRUE(props.has_value()) << props.error().message();
  EXPECT_EQ(props->value("Title", ""), "Kelo — idle");

  // The offline recogniser may mishear a word; the sentence arrives whole.
  std::string typed = (*win)->EntryText();
  int heard = 0;
  for (const char* w : {"over", "lazy", "dog"}) heard += typed.find(w) != std::string::npos;
  EXPECT_GE(heard, 2) << typed << "\n" << log.Text();
  EXPECT_EQ(typed.empty() ? ' ' : typed.back(), '.') << typed;

  // The history holds what reached the entry, checked there as delivered.
  auto listed = testsupport::RunToEnd({KELO_BINARY, "history", "--json"}, o.env, 20s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto rows = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << listed.out;
  EXPECT_EQ(rows[0]["text"], typed);
  EXPECT_EQ(rows[0]["outcome"], "delivered");

  // Quit from the menu ends kelo with status 0, which the login service
  // does not restart.
  auto menu = (*panel)->Layout();
  ASSERT_TRUE(menu.has_value()) << menu.error().message();
  const auto* quit = menu->Find("Quit Kelo");
  ASSERT_NE(quit, nullptr);
  // kelo may end before it answers the click.
  auto clicked = (*panel)->Click(quit->id);
  auto status = (*kelo)->Wait(15s);
  ASSERT_TRUE(status.has_value()) << (clicked ? "" : clicked.error().message()) << "\n"
                                  << log.Text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  (*svc)->Stop();
  testsupport::RemoveTree(dir);
}

}  // namespace
