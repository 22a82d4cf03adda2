// Client figures over loopback against the scripted local service:
// sustained audio messages per second, and the time from the service sending
// an "AddTranscript" to its Token being on the queue.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rt/client.h"
#include "support/localsvc_child.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Measures the realtime client against a local service process that follows a JSON script. Both
// benchmarks write a script, start the service, open a session, send audio, call Finish and read
// tokens until the queue ends. Throughput times the whole exchange, while latency has the service
// put its clock reading into each transcript and compares that on receipt. A failed start,
// connection or send ends the process.
std::unique_ptr<localsvc::Child> startService(const std::string& dir, const json& steps) {
  std::string path = dir + "/script.json";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before the service starts.
  std::ofstream(path) << json{{"steps", steps}}.dump();
  // Port 0 lets the system pick a free port; callers get the address from URL().
  auto c = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0", "--script", path});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

std::unique_ptr<rt::Session> open(const std::string& url) {
  auto s =
      rt::Session::NewSession(base::Context::Background(), "k", url, "en", rt::KeloVocab(), 0.7);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

const json kStarted = {{"on", "start"}, {"send", {{"message", "RecognitionStarted"}}}};
const json kEnd = {{"on", "end"}, {"send", {{"message", "EndOfTranscript"}}}};

void throughput(const std::string& dir) {
  auto svc = startService(dir, {kStarted, kEnd});
  const int n = 20000;
  const std::string chunk(2048, '\0');
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    // Opened before the clock starts, so connecting is not counted.
    auto s = open(svc->URL());
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!s->SendAudio(chunk)) std::exit(1);
    }
    (void)s->Finish();
    // The script sends no transcripts, so this only waits for the queue to end; the time thus
    // covers delivery, not just handing messages over.
    while (s->Tokens().Receive()) {
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 20000 messages in 0.5 s would give 40000 per second.
    best = std::max(best, n / secs);
    s->Close();
  }
  std::printf("audio messages (2,048 bytes) per second, best of 3 x %d: %.0f\n", n, best);
}

void latency(const std::string& dir) {
  // The service fills in the placeholder with its monotonic clock in nanoseconds. That is
  // comparable with steady_clock here because both processes run on one machine.
  std::string msg =
      R"({"message":"AddTranscript","results":[{"type":"word","start_time":0,"end_time":0.1,"alternatives":[{"content":"${mono_ns}","confidence":1}]}]})";
  auto svc =
      startService(dir, {kStarted, {{"on", "audio"}, {"every", 1}, {"send_raw", msg}}, kEnd});
  auto s = open(svc->URL());
  const int n = 2000;
  std::vector<double> us;
  // Reads on its own thread, so a token is stamped on arrival and not after the sender's pause.
  std::thread reader([&] {
    while (auto t = s->Tokens().Receive()) {
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
      us.push_back((now - std::stoll(t->Content)) / 1000.0);
    }
  });
  const std::string chunk(2048, '\0');
  for (int i = 0; i < n; ++i) {
    if (!s->SendAudio(chunk)) std::exit(1);
    std::this_thread::sleep_for(2ms);  // spaced out: latency, not queueing
  }
  (void)s->Finish();
  // us has no lock: only the reader touches it until this join.
  reader.join();
  s->Close();
  std::sort(us.begin(), us.end());
  // With all 2000 samples, the indexes are 1000, 1800 and 1980.
  std::printf(
      "AddTranscript sent -> Token queued, %zu samples: median %.0f us, p90 %.0f us, "
      "p99 %.0f us\n",
      us.size(), us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100]);
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/kelo-rt-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  throughput(dir);
  latency(dir);
  std::system(("rm -rf " + dir).c_str());
}
