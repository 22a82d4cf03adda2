// The push-to-talk key on headless sway (run.sh starts one): how long from a
// key press to its event on the queue through sway's binding, and to the
// session's start through the controller; the same for `kelo ptt`.
//
//   bench_hotkey [N]     N presses per figure (default 100)
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "common/stats.h"
#include "hotkey/hotkey.h"
#include "hotkey/hotkey_sway.h"
#include "hotkey/ptt.h"
#include "session/config.h"
#include "session/controller.h"
#include "support/child_process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

testsupport::ChildProcess* keys = nullptr;

bool play(const char* step) {
  return keys->Write(std::string(step) + "\n") && keys->ReadLine(10s) == "ok";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void die(const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench_hotkey: %s\n", what);
  hotkey::Stop();
  std::_Exit(1);
}

// Press → event on the queue, through sway's binding alone.
void bindingToQueue(int n) {
  base::Channel<Clock::time_point> heard(64);
  auto b =
      hotkey::SwayBindings::Create({.socket = "", .hotkey = hotkey::DefaultKey(), .state_file = ""},
                                   [&](const hotkey::Event& e) {
                                     if (e.EventType == hotkey::kKeyDown)
                                       heard.TrySend(Clock::now());
                                   });
  if (!b) die(b.error().message().c_str());
  bench::Stats s;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!play("press Alt_R")) die("the key player failed");
    auto t1 = heard.ReceiveFor(10s);
    if (!t1) die("no event for a press");
    s.add(ms(*t1 - t0));
    if (!play("release Alt_R")) die("the key player failed");
  }
  s.print("press → event on the queue (sway binding)", "ms");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  if (!std::getenv("SWAYSOCK")) die("run it on sway (bench/hotkey/run.sh)");
  base::SetLogDiscard(true);
  testsupport::ChildProcess::Options o;
  o.stdinPipe = true;
  auto k = testsupport::ChildProcess::Spawn({KELO_WLKEY, "-"}, o);
  if (!k || (*k)->ReadLine(20s) != "ready") die("the key player did not start");
  keys = k->get();

  bindingToQueue(n);

  // The controller with the real listeners of this session and a session
  // that only notes when it started and waits to be ended.
  base::Channel<Clock::time_point> started(64), ended(64);
  base::Channel<session::DriftEvent> noDrift(1);
  session::Config cfg;
  cfg.APIKey = [] { return std::string("bench"); };
  cfg.FormattingMode = [] { return std::string("normal"); };
  session::ControllerDeps deps;
  base::Channel<bool> listening(1);
  deps.StartHotkeys = [&] {
    auto q = hotkey::Start(hotkey::DefaultKey());
    listening.TrySend(true);
    return q;
  };
  deps.StartDrift = [&]() -> base::Result<base::Channel<session::DriftEvent>*> { return &noDrift; };
  deps.RunSession = [&](const base::Context& ctx, session::Classifier&, std::atomic<bool>&,
                        session::ChordGate&, const session::Config&) {
    started.TrySend(Clock::now());
    ctx.Wait();
  };
  // The controller is ready for the next press once it has let the session go.
  deps.Log = [&](const std::string& line) {
    if (line.rfind("[lifecycle] sessionDone fired", 0) == 0) ended.TrySend(Clock::now());
  };
  std::thread([&] {
    auto r = session::RunWith(cfg, deps);
    die(r ? "the controller ended" : r.error().message().c_str());
  }).detach();

  // A tap starts a hands-free session; a second tap ends it.
  auto measure = [&](const char* name, int count, const std::function<void()>& tapStart,
                     const std::function<void()>& tapEnd) {
    bench::Stats s;
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      tapStart();
      auto t1 = started.ReceiveFor(10s);
      if (!t1) die("no session started");
      s.add(ms(*t1 - t0));
      tapEnd();
      if (!ended.ReceiveFor(10s)) die("the session did not end");
    }
    s.print(name, "ms");
  };
  // The listeners start inside the controller.
  if (!listening.ReceiveFor(20s)) die("the controller did not start its listeners");

  auto tap = [] {
    if (!play("press Alt_R") || !play("release Alt_R")) die("the key player failed");
  };
  measure(
      "press → session start (sway binding)", n,
      [] {
        if (!play("press Alt_R")) die("the key player failed");
      },
      [&] {
        if (!play("release Alt_R")) die("the key player failed");
        tap();
      });

  auto path = hotkey::PttSocketPath();
  if (!path) die("no runtime folder");
  auto send = [&] {
    if (auto r = hotkey::SendPtt(*path, "toggle"); !r) die(r.error().message().c_str());
  };
  measure("kelo ptt toggle → session start (socket)", n, send, send);
  auto command = [] {
    if (std::system(KELO_BINARY " ptt toggle") != 0) die("kelo ptt failed");
  };
  measure("kelo ptt toggle → session start (command)", std::min(n, 30), command, command);

  hotkey::Stop();
  std::fflush(stdout);
  std::_Exit(0);  // the controller runs on
}
