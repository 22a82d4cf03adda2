// The Standby against the headless desktop's PulseAudio: warm recorders
// capture, follow the default source plugged in or chosen while idle, hold
// nothing open between sessions, and load no plugin but the default's.
#include <gtest/gtest.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "audio/recorder.h"
#include "support/process.h"

namespace audio {
namespace {

using namespace std::chrono_literals;
using testsupport::Shell;

// Streams that clients hold on PulseAudio's sources. The remap source's own
// stream from the sink's monitor has no client and is not counted.
int clientSourceOutputs() {
  FILE* p = popen("timeout 10 pactl list short source-outputs", "r");
  if (p == nullptr) return -1;
  int n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char index[32], source[32], client[32];
    if (std::sscanf(line, "%31s %31s %31s", index, source, client) == 3 &&
        std::strcmp(client, "-") != 0) {
      ++n;
    }
  }
  return pclose(p) == 0 ? n : -1;
}

// Loudest sample over the first `chunks` chunks of a session on the default
// input; -1 when the recorder fails or delivers too little in time.
float sessionPeak(int chunks = 10) {
  base::Channel<std::string> out(512);
  auto rec = Recorder::New(out);
  if (!rec) {
    ADD_FAILURE() << rec.error().message();
    return -1;
  }
  if (!(*rec)->Start()) return -1;
  float peak = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  for (int i = 0; i < chunks; ++i) {
    auto c = out.Receive(ctx);
    if (!c) {
      peak = -1;
      break;
    }
    for (size_t k = 0; k + 4 <= c->size(); k += 4) {
      float s;
      std::memcpy(&s, c->data() + k, 4);  // little-endian host
      peak = std::max(peak, std::fabs(s));
    }
  }
  cancel();
  (*rec)->Stop();
  (*rec)->Close();
  return peak;
}

// The default source while a test runs, restored (with the test's own
// source unloaded) however it ends.
class SecondSource {
 public:
  SecondSource() {
    // A steady tone, unlike the desktop's microphone, which hears silence.
    module_ = readLine(
        "timeout 10 pactl load-module module-sine-source source_name=kelo_tone frequency=440");
  }
  ~SecondSource() {
    Shell("timeout 10 pactl set-default-source kelo_mic");
    if (!module_.empty()) Shell("timeout 10 pactl unload-module " + module_);
  }
  bool Loaded() const { return !module_.empty(); }

 private:
  static std::string readLine(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[64] = {};
    std::string s = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    pclose(p);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string module_;
};

TEST(StandbyDesktop, WarmSessionsFollowTheDefaultSourcePluggedInOrChosenWhileIdle) {
  ASSERT_EQ(Shell("timeout 10 pactl set-default-source kelo_mic"), 0);
  Standby standby;
  ASSERT_TRUE(standby.WaitReady(20s));
  EXPECT_GE(Pa_GetDeviceCount(), 1) << "PortAudio is not kept ready";
  EXPECT_EQ(clientSourceOutputs(), 0) << "a capture stream is open while idle";
  float first = sessionPeak();
  ASSERT_GE(first, 0.0f);
  EXPECT_LT(first, 0.01f) << "the first session did not record from the desktop's microphone";

  // A second microphone arrives while idle, after the device list was made.
  SecondSource tone;
  ASSERT_TRUE(tone.Loaded());
  // Each round makes a source the default while idle; the next session hears it.
  struct Round {
    const char* source;
    bool tone;
  } rounds[] = {{"kelo_tone", true}, {"kelo_mic", false}, {"kelo_tone", true}};
  for (const auto& r : rounds) {
    ASSERT_EQ(Shell(std::string("timeout 10 pactl set-default-source ") + r.source), 0);
    float peak = sessionPeak();
    ASSERT_GE(peak, 0.0f) << r.source;
    if (r.tone) {
      EXPECT_GT(peak, 0.1f) << "the session did not record from " << r.source;
    } else {
      EXPECT_LT(peak, 0.01f) << "the session did not record from " << r.source;
    }
    EXPECT_EQ(clientSourceOutputs(), 0) << "a capture stream stayed open after " << r.source;
    EXPECT_GE(Pa_GetDeviceCount(), 1) << "the session shut PortAudio down under the standby";
  }
}

TEST(StandbyDesktop, ReleasesPortAudioAtShutdownUsedOrNot) {
  {
    Standby unused;
    ASSERT_TRUE(unused.WaitReady(20s));
    EXPECT_GE(Pa_GetDeviceCount(), 1);
  }
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "an unused standby left PortAudio up";

  // Gone while a recorder is open: that recorder keeps capturing, and its
  // Close shuts PortAudio down.
  base::Channel<std::string> out(512);
  auto standby = std::make_unique<Standby>();
  ASSERT_TRUE(standby->WaitReady(20s));
  auto rec = Recorder::New(out);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_TRUE((*rec)->Start().has_value());
  standby.reset();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.Receive(ctx).has_value());
  cancel();
  (*rec)->Close();
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
  EXPECT_EQ(clientSourceOutputs(), 0);
}

// The files mapped into this process, by path.
std::set<std::string> mappedFiles() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    size_t at = line.find('/');
    if (at != std::string::npos) found.insert(line.substr(at));
  }
  return found;
}

// The libraries `lib` needs, by real path, as the dynamic linker finds them.
std::set<std::string> dependencies(const std::string& lib) {
  std::set<std::string> deps;
  FILE* p = popen(("timeout 10 ldd '" + lib + "'").c_str(), "r");
  if (p == nullptr) return deps;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    size_t at = l.find("=> /");
    if (at == std::string::npos) continue;
    std::string path = l.substr(at + 3);
    std::error_code ec;  // as mapped: the file itself, not a link to it
    auto real = std::filesystem::canonical(path.substr(0, path.find(' ')), ec);
    if (!ec) deps.insert(real.string());
  }
  pclose(p);
  return deps;
}

// Looking for the microphone and getting ready list only the default device
// (here PulseAudio's plugin) and what it is built on: no other device's plugin
// is loaded (the a52 encoder's brings libavcodec and, through it, libraries
// that are never unloaded again), nor is any by a session.
TEST(StandbyDesktop, LoadsOnlyTheDefaultDevicesPlugin) {
  std::set<std::string> before = mappedFiles();
  std::string pluginDir;
  for (const auto& f : before) {
    if (f.find("/libasound.so") != std::string::npos) {
      pluginDir = f.substr(0, f.rfind('/')) + "/alsa-lib/";
    }
  }
  ASSERT_FALSE(pluginDir.empty());
  std::set<std::string> allowed;
  for (const char* plugin : {"libasound_module_pcm_pulse.so", "libasound_module_conf_pulse.so"}) {
    // The plugin itself may still be mapped when a session has just closed.
    std::error_code ec;
    auto real = std::filesystem::canonical(pluginDir + plugin, ec);
    if (!ec) allowed.insert(real.string());
    for (const auto& d : dependencies(pluginDir + plugin)) allowed.insert(d);
  }
  ASSERT_GT(allowed.size(), 2u) << "no dependencies found for PulseAudio's plugin";

  EXPECT_TRUE(HasDefaultInput());  // as tray mode asks at start-up
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "the question left PortAudio up";
  Standby standby;
  ASSERT_TRUE(standby.WaitReady(20s));
  EXPECT_GE(sessionPeak(2), 0.0f);
  for (const auto& f : mappedFiles()) {
    // Files the sound server shares with us (its memory) are not libraries.
    if (before.contains(f) || f.find(".so") == std::string::npos) continue;
    EXPECT_TRUE(allowed.contains(f)) << f << " was loaded and kept";
  }
}

// Rebuilding the device list in the background (as a card plugged in does)
// while sessions start and stop: every session gets audio, none waits on a
// half-built list.
TEST(StandbyDesktop, RefreshesNeverRaceSessions) {
  Standby standby;
  ASSERT_TRUE(standby.WaitReady(20s));
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    while (!done.load()) {
      standby.Refresh();
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 6; ++i) EXPECT_GE(sessionPeak(2), 0.0f) << "session " << i;
  done.store(true);
  refresher.join();
  EXPECT_TRUE(standby.WaitReady(20s));
  EXPECT_EQ(clientSourceOutputs(), 0);
}

}  // namespace
}  // namespace audio
