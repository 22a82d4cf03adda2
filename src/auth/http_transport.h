// The transport of the running program: the HTTP client.
#pragma once

#include "auth/transport.h"

namespace auth {

Transport HttpTransport();

}  // namespace auth
