// The delivery check's cost at the end of a dictation on the headless X11
// desktop: a sentence typed into a GTK entry through XTest, then the check a
// session runs right after its last word (the real keyboard, AT-SPI and the
// session's own budget). Prints the time the check adds and how it judged.
// Run through run.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ax/verify.h"
#include "common/stats.h"
#include "inject/inject_x11.h"
#include "session/delivery.h"
#include "session/parts.h"
#include "support/test_window.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  auto win = testsupport::TestWindow::Create("kelo-delivery-bench");
  if (!win) {
    std::fprintf(stderr, "test window: %s\n", win.error().message().c_str());
    return 1;
  }
  auto keys = inject::X11Injector::Create({});
  if (!keys) {
    std::fprintf(stderr, "keyboard: %s\n", keys.error().message().c_str());
    return 1;
  }
  session::sessionLog log(false, nullptr, nullptr);
  const std::string typed = "The quick brown fox jumps over the lazy dog.";
  bench::Stats added;
  int delivered = 0, notDelivered = 0, unverifiable = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!(*win)->SetEntryText("") || !(*win)->FocusEntry()) {
      std::fprintf(stderr, "the test window stopped answering\n");
      return 1;
    }
    (*keys)->TypeString(typed);
    auto t0 = std::chrono::steady_clock::now();
    std::string failure;
    ax::Delivery d = session::checkDelivery([](std::string_view s) { return ax::VerifyTyped(s); },
                                            typed, **keys, log, &failure);
    added.add(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    delivered += d == ax::Delivery::Delivered;
    notDelivered += d == ax::Delivery::NotDelivered;
    unverifiable += d == ax::Delivery::Unverifiable;
  }
  std::printf("delivery check after the last word (GTK entry, X11, %zu characters)\n",
              typed.size());
  added.print("time added", "ms", static_cast<double>(ax::kVerifyBudget.count()), "budget");
  std::printf("  verdicts: %d delivered, %d not delivered, %d unverifiable\n", delivered,
              notDelivered, unverifiable);
  return notDelivered == 0 ? 0 : 1;
}
