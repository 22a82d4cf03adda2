// Dictation timings on the headless desktop with the controller, the
// session and the keyboard all real (debug off), typing into a GTK entry:
//   - pipeline latency: the local service (scripted) sends a final
//     AddTranscript stamped with its monotonic clock; the time until the
//     word stands in the entry;
//   - key release to the last character typed, for a spoken sentence and the
//     real recogniser;
//   - key press to the first captured audio chunk, through a timestamping
//     recorder factory that wraps the real PortAudio recorder.
// Run through run.sh.
#include <X11/extensions/XTest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "base/channel.h"
#include "base/log.h"
#include "common/stats.h"
#include "drift/drift.h"
#include "hotkey/hotkey.h"
#include "session/controller.h"
#include "session/session.h"
#include "support/localsvc_child.h"
#include "support/test_window.h"
#include "x11/display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the running controller reports back to the benchmark.
std::mutex gMu;
std::string gURL;  // guarded by gMu
base::Channel<std::string> gStatuses(256);
std::atomic<int64_t> gSessionNs{0};     // the session asked for a recorder
std::atomic<int64_t> gOpenedNs{0};      // the real recorder is open
std::atomic<int64_t> gFirstChunkNs{0};  // its first chunk arrived

// The real recorder on a private queue, forwarding every chunk to the
// session's recorder and noting when the first one arrives. The forwarding
// costs one thread hand-off per 32 ms chunk.
class TapStream : public audio::Stream {
 public:
  TapStream(audio::Recorder& outer, std::unique_ptr<audio::Recorder> inner,
            std::shared_ptr<base::Channel<std::string>> tap)
      : outer_(outer), inner_(std::move(inner)), tap_(std::move(tap)) {}
  ~TapStream() override { Close(); }

  base::Result<void> Start() override {
    fwd_ = std::thread([this] {
      bool first = true;
      while (auto c = tap_->Receive()) {
        if (first) {
          gFirstChunkNs.store(nowNs());
          first = false;
        }
        std::vector<float> s(c->size() / sizeof(float));
        std::memcpy(s.data(), c->data(), s.size() * sizeof(float));  // little-endian host
        outer_.Callback(s);
      }
    });
    return inner_->Start();
  }
  base::Result<void> Stop() override {
    if (inner_) inner_->Stop();
    tap_->Close();
    if (fwd_.joinable()) fwd_.join();
    return base::Ok();
  }
  void Close() override {
    Stop();
    if (inner_) inner_->Close();
    inner_.reset();
  }

 private:
  audio::Recorder& outer_;
  std::unique_ptr<audio::Recorder> inner_;
  std::shared_ptr<base::Channel<std::string>> tap_;
  std::thread fwd_;
};

base::Result<std::unique_ptr<audio::Recorder>> tappedRecorder(base::Channel<std::string>& out) {
  gSessionNs.store(nowNs());
  auto tap = std::make_shared<base::Channel<std::string>>(512);
  auto inner = audio::Recorder::New(*tap);
  if (!inner) return base::Fail(inner.error());
  gOpenedNs.store(nowNs());
  return audio::Recorder::WithStream(out, [&](audio::Recorder& outer) {
    return base::Result<std::unique_ptr<audio::Stream>>(
        std::make_unique<TapStream>(outer, std::move(*inner), tap));
  });
}

void startController() {
  session::Config cfg;
  cfg.APIKey = [] { return std::string("local-bench-key"); };
  cfg.Language = [] { return std::string("en"); };
  cfg.FormattingMode = [] { return std::string("normal"); };
  cfg.OnStatus = [](const std::string& s) { gStatuses.TrySend(s); };
  session::ControllerDeps deps;
  deps.StartHotkeys = [] { return hotkey::Start(); };
  deps.StartDrift = [] { return drift::Start(); };
  deps.RunSession = [](const base::Context& ctx, session::Classifier& cl, std::atomic<bool>& drift,
                       session::ChordGate& chord, const session::Config& c) {
    static const session::SessionEnv env = [] {
      auto e = session::SessionEnv::Real();
      e.CreateRecorder = tappedRecorder;
      return e;
    }();
    session::Config mine = c;
    {
      std::lock_guard<std::mutex> l(gMu);
      mine.RTURL = gURL;
    }
    session::runSessionWith(ctx, cl, drift, chord, mine, env);
  };
  deps.Log = [](const std::string&) {};
  // The controller runs until the process ends.
  std::thread([cfg, deps] {
    audio::Standby standby;  // as session::Run keeps one
    if (auto st = session::RunWith(cfg, deps); !st) {
      std::fprintf(stderr, "controller: %s\n", st.error().message().c_str());
      std::_Exit(1);
    }
  }).detach();
}

void useURL(const std::string& url) {
  std::lock_guard<std::mutex> l(gMu);
  gURL = url;
}

bool waitStatus(const std::string& want, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  while (auto s = gStatuses.Receive(ctx)) {
    if (*s == want) {
      cancel();
      return true;
    }
  }
  cancel();
  return false;
}

// Waits until the session that just ended has reported its final status.
bool waitEnd(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  while (auto s = gStatuses.Receive(ctx)) {
    if (*s == "idle" || *s == "error") {
      cancel();
      return *s == "idle";
    }
  }
  cancel();
  return false;
}

struct Key {
  Display* d;
  int64_t press() {
    int64_t t = nowNs();
    XTestFakeKeyEvent(d, 108, True, CurrentTime);
    XFlush(d);
    return t;
  }
  int64_t release() {
    int64_t t = nowNs();
    XTestFakeKeyEvent(d, 108, False, CurrentTime);
    XFlush(d);
    return t;
  }
};

// Presses until a session reports "recording" (the listener may still be
// starting); returns the time of the press that started it, 0 on failure.
int64_t startSession(Key& key) {
  for (int i = 0; i < 20; ++i) {
    int64_t t = key.press();
    if (waitStatus("recording", 1s)) return t;
    key.release();
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

using bench::Stats;

double ms(int64_t ns) { return ns / 1e6; }

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KELO_LOCALSVC TRANSCRIPTS SPOKEN_RUNS\n", argv[0]);
    return 2;
  }
  const std::string localsvc = argv[1];
  const int transcripts = std::atoi(argv[2]), spokenRuns = std::atoi(argv[3]);
  base::SetLogDiscard(true);

  char tmpl[] = "/tmp/kelo-bench-session-XXXXXX";
  fs::path dir = mkdtemp(tmpl);

  // Every 8th audio chunk (256 ms) one final word stamped with the service's
  // monotonic clock, "k<ns>q": it stands in the entry once its q does.
  fs::path script = dir / "script.json";
  std::ofstream(script) << R"({"steps":[
    {"on":"start","send":{"message":"RecognitionStarted"}},
    {"on":"audio","every":8,"send_raw":"{\"message\":\"AddTranscript\",\"results\":[{\"type\":\"word\",\"start_time\":0.0,\"end_time\":0.1,\"is_eos\":false,\"alternatives\":[{\"content\":\"k${mono_ns}q\",\"confidence\":0.9}]}]}"},
    {"on":"end","send":{"message":"EndOfTranscript"}}]})";
  auto scripted = localsvc::Child::Start(localsvc, {"--port", "0", "--script", script.string()});
  auto real = localsvc::Child::Start(localsvc, {"--port", "0"});
  if (!scripted || !real) {
    std::fprintf(stderr, "local service did not start\n");
    return 1;
  }

  auto win = testsupport::TestWindow::Create("kelo-bench-target");
  if (!win) {
    std::fprintf(stderr, "test window: %s\n", win.error().message().c_str());
    return 1;
  }
  auto& w = **win;
  auto disp = x11::OpenDisplay("");
  if (!disp) return 1;
  Key key{disp->get()};
  startController();

  Stats firstChunk, toSession, openTime, sessionToChunk;
  auto noteChunk = [&](int64_t pressNs) {
    for (int i = 0; i < 100 && gFirstChunkNs.load() < pressNs; ++i)
      std::this_thread::sleep_for(10ms);
    if (gFirstChunkNs.load() < pressNs) return;
    firstChunk.add(ms(gFirstChunkNs - pressNs));
    toSession.add(ms(gSessionNs - pressNs));
    openTime.add(ms(gOpenedNs - gSessionNs));
    sessionToChunk.add(ms(gFirstChunkNs - gOpenedNs));
  };

  // 1. Pipeline latency.
  useURL((*scripted)->URL());
  w.SetEntryText("");
  w.FocusEntry();
  Stats pipeline;
  {
    int64_t press = startSession(key);
    if (!press) {
      std::fprintf(stderr, "no session started\n");
      return 1;
    }
    noteChunk(press);
    std::regex word("[kK]([0-9]+)q");
    std::set<std::string> seen;
    auto until = Clock::now() + std::chrono::seconds(transcripts) + 20s;
    while (int(seen.size()) < transcripts && Clock::now() < until) {
      std::string text = w.EntryText();
      int64_t at = nowNs();
      for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
        std::string ns = (*it)[1];
        if (seen.insert(ns).second) pipeline.add(ms(at - std::stoll(ns)));
      }
    }
    key.release();
    waitEnd(30s);
  }
  std::printf("pipeline, final AddTranscript sent to word in the entry (scripted service)\n");
  pipeline.print("latency", "ms", 10, "median <");
  std::printf("  %-44s p95 target < 30 ms\n", "");

  // 2. Key release to last character, real recogniser.
  useURL((*real)->URL());
  fs::path speech = dir / "speech.wav";
  if (sh("espeak-ng -v en-us+klatt -s 150 -w " + (dir / "raw.wav").string() +
         " 'the quick brown fox jumps over the lazy dog' && sox " + (dir / "raw.wav").string() +
         " " + speech.string() + " pad 0 0.5") != 0) {
    return 1;
  }
  const std::string play = "paplay --latency-msec=20 --device=kelo_sink " + speech.string();
  Stats releaseToLast;
  int ended = 0;
  for (int run = 0; run < spokenRuns; ++run) {
    w.SetEntryText("");
    w.FocusEntry();
    int64_t press = startSession(key);
    if (!press) continue;
    noteChunk(press);
    sh(play);
    int64_t rel = key.release();
    std::string last = w.EntryText();
    int64_t lastChange = 0;
    bool done = false;
    auto limit = Clock::now() + 60s;
    Clock::time_point settle{};
    while (Clock::now() < limit) {
      std::string t = w.EntryText();
      if (t != last) {
        lastChange = nowNs();
        last = t;
      }
      if (!done) {
        auto s = gStatuses.TryReceive();
        if (s.value && (*s.value == "idle" || *s.value == "error")) {
          done = true;
          settle = Clock::now() + 300ms;  // the window may still be handling keys
        }
      } else if (Clock::now() > settle) {
        break;
      }
    }
    if (lastChange > rel && !last.empty() && last.back() == '.') {
      releaseToLast.add(ms(lastChange - rel));
      ++ended;
    }
    if (run == 0) std::printf("spoken sentence typed as: \"%s\"\n", last.c_str());
  }
  std::printf("key release to last character typed, real recogniser (%d/%d runs ended in '.')\n",
              ended, spokenRuns);
  releaseToLast.print("latency", "ms");

  // 3. Key press to first chunk: more short sessions on the scripted service.
  useURL((*scripted)->URL());
  for (int i = 0; i < 20; ++i) {
    int64_t press = startSession(key);
    if (!press) continue;
    noteChunk(press);
    std::this_thread::sleep_for(400ms);
    key.release();
    waitEnd(30s);
  }
  std::printf("key press to first captured audio chunk (all sessions above)\n");
  firstChunk.print("press to first chunk", "ms", 50, "median <");
  toSession.print("  of which: press to recorder requested", "ms");
  openTime.print("  of which: PortAudio open (Recorder::New)", "ms");
  sessionToChunk.print("  of which: open to first chunk", "ms");

  (*scripted)->Stop();
  (*real)->Stop();
  fs::remove_all(dir);
  std::fflush(stdout);
  // The controller thread waits on the listeners for the life of the process.
  std::_Exit(0);
}
