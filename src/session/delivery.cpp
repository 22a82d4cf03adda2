/*
 * Turns a verifier's verdict on the typed text into a log line, a process-wide count and, for lost
 * text, a failure message.
 */
#include "session/delivery.h"

#include <atomic>

namespace session {

namespace {

std::atomic<uint64_t> delivered{0}, notDelivered{0}, unverifiable{0};

}  // namespace

ax::Delivery checkDelivery(const VerifyFunc& verify, std::string_view typed,
                           inject::KeyInjector& keys, const sessionLog& log, std::string* failure) {
  ax::DeliveryCheck c = verify(typed);
  switch (c.outcome) {
    case ax::Delivery::Delivered:
      ++delivered;
      log.logf("delivery: delivered");
      break;
    case ax::Delivery::NotDelivered: {
      ++notDelivered;
      log.logf("delivery: not delivered");
      // Asked only after verify returns, so it names the application in front at that moment.
      std::string app = keys.FrontmostBundleID();
      if (failure) {
        *failure = "the text did not arrive in " + (app.empty() ? "the active window" : app);
      }
      break;
    }
    case ax::Delivery::Unverifiable:
      ++unverifiable;
      if (c.why.empty()) {
        log.logf("delivery: unverifiable");
      } else {
        log.logf("delivery: unverifiable ({})", c.why);
      }
      break;
  }
  return c.outcome;
}

DeliveryTally deliveryTally() {
  // Each counter is read on its own, so a tally taken while checks run may mix moments.
  return {delivered.load(), notDelivered.load(), unverifiable.load()};
}

}  // namespace session
