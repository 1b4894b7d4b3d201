// A controller link as the answers see it: how a packet goes back to the controller that sent
// the frame being answered.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace dd {

constexpr uint8_t kLinkSerial = 1;
constexpr uint8_t kLinkNetwork = 2;

struct Link {
  uint8_t Type;          // kLinkSerial or kLinkNetwork
  std::intptr_t Handle;  // the port number, or the connection's socket
  bool Closed;           // set when a failed network send has closed the socket
};

// Writes a packet to the link. Serial: the port's write, negative on failure. Network: every
// byte sent, or the socket is closed (Closed set) and -1 returned.
int LinkWrite(Link& link, const uint8_t* data, int count);

}  // namespace dd
