// The check at the end of a dictation that what it typed arrived.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ax/verify.h"
#include "inject/inject.h"
#include "session/parts.h"

namespace session {

using VerifyFunc = std::function<ax::DeliveryCheck(std::string_view typed)>;

// Checks typed (what this session typed, less what it deleted), logs the
// outcome as "delivery: ..." and counts it. On "not delivered", *failure gets
// the cause that ends the session as failed, naming the active application.
ax::Delivery checkDelivery(const VerifyFunc& verify, std::string_view typed,
                           inject::KeyInjector& keys, const sessionLog& log, std::string* failure);

// How many checks of this process came out each way.
struct DeliveryTally {
  uint64_t delivered = 0, notDelivered = 0, unverifiable = 0;
};
DeliveryTally deliveryTally();

}  // namespace session
