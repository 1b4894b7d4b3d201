// The local port of a listening socket, so a test server can bind port 0 and tell its client
// which port the system chose, instead of claiming a fixed one that another test or process
// may hold.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace testing_support {

// 0 when the socket is invalid or the system does not say.
uint16_t BoundPort(plat::Socket listener);

}  // namespace testing_support
