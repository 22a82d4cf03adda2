// Polish client figures over loopback, the model's own time left out:
//  - one-shot: from the server's last byte of a 500-character answer to
//    Refine returning it;
//  - streamed: from the server writing a piece to the piece being on the
//    text queue, for every piece of a streamed answer.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "polish/polish.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Measures what the polish client adds on top of the model, using an HTTP server in the same
// process that answers at once. Since server and client share one steady clock, stamps from both
// sides can be subtracted directly. The one-shot stamp travels through an atomic, while each
// streamed piece carries its own send time as its content. The server must be bound before the
// client options are built, because they contain its port.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Stats {
  double p50, p95, max;
};
// Sorts its own copy, so the caller's order is kept. v must not be empty. With 200 samples it
// picks indexes 100, 190 and 199.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100], v.back()};
}

}  // namespace

int main() {
  const std::string answer500(500, 'a');
  // Written on a server thread and read by main; requests run one after another, so it belongs to
  // the call that just returned.
  std::atomic<int64_t> lastByteNs{0};
  httplib::Server srv;
  srv.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    bool stream = json::parse(req.body).value("stream", false);
    if (!stream) {
      std::string body = json{{"choices", {{{"message", {{"content", answer500}}}}}}}.dump();
      // body is captured by copy because the provider runs after this handler has returned.
      res.set_chunked_content_provider("application/json", [&, body](size_t, httplib::DataSink& s) {
        s.write(body.data(), body.size());
        // Stamped before done() ends the chunked body, so the value is in place before a client
        // can see the end of the answer.
        lastByteNs = nowNs();
        s.done();
        return true;
      });
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& s) {
      for (int i = 0; i < 100; ++i) {
        // The time is taken before the JSON is built, so building it counts towards the delay.
        std::string ev =
            "data: " +
            json{{"choices", {{{"delta", {{"content", std::to_string(nowNs())}}}}}}}.dump() +
            "\n\n";
        s.write(ev.data(), ev.size());
        std::this_thread::sleep_for(2ms);
      }
      s.write("data: [DONE]\n\n", 14);
      s.done();
      return true;
    });
  });
  // Binding first makes the port known here, before the listening thread starts.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread server([&] { srv.listen_after_bind(); });

  polish::Options opts{.APIKey = "k",
                       .Model = "",
                       .LegalMode = false,
                       .BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/v1"};
  std::vector<double> oneShot;
  for (int i = 0; i < 200; ++i) {
    auto r = polish::Refine(base::Context::Background(), "text", "", opts);
    int64_t done = nowNs();
    if (!r || r->size() != 500) {
      std::fprintf(stderr, "refine failed\n");
      return 1;
    }
    oneShot.push_back((done - lastByteNs.load()) / 1e3);
  }
  std::vector<double> pieces;
  for (int round = 0; round < 5; ++round) {
    polish::Stream s = polish::RefineStream(base::Context::Background(), "text", "", opts);
    while (auto p = s.Text().Receive()) pieces.push_back((nowNs() - std::stoll(*p)) / 1e3);
    // Looked at only after the text queue has ended, so an error sent at the end of the stream is
    // not missed.
    if (auto e = s.Errors().TryReceive(); e.value) {
      std::fprintf(stderr, "stream failed: %s\n", e.value->message().c_str());
      return 1;
    }
  }
  // Makes listen_after_bind return; without it the join would wait forever.
  srv.stop();
  server.join();

  Stats a = stats(oneShot), b = stats(pieces);
  std::printf(
      "one-shot, last byte of a 500-char answer to Refine's return (us): "
      "p50 %.0f  p95 %.0f  max %.0f  (n=%zu)\n",
      a.p50, a.p95, a.max, oneShot.size());
  std::printf(
      "streamed, piece written to piece on the queue (us): "
      "p50 %.0f  p95 %.0f  max %.0f  (n=%zu)\n",
      b.p50, b.p95, b.max, pieces.size());
  return 0;
}
