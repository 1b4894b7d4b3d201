// A controller link as the answers see it: how a packet goes back to the controller that sent
// the frame being answered, and the line's one delivery at a time.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace dd {

constexpr uint8_t kLinkSerial = 1;
constexpr uint8_t kLinkNetwork = 2;

struct Link {
  uint8_t Type;          // kLinkSerial or kLinkNetwork
  std::intptr_t Handle;  // the port number, or the connection's socket
  bool Failed;           // a network send failed: the connection is not written again
};

// LinkWrite's failures.
enum LinkWriteResult : int {
  kLinkFailed = -1,   // the write failed (a network link is then marked Failed)
  kLinkStalled = -2,  // a serial line took not one byte of it within the write's bound
};
// Writes a packet to the link: the count written, or a LinkWriteResult. Serial: the port's
// write. Network: every byte sent, or the link marked Failed; its connection is closed by whoever
// owns the socket, not here.
int LinkWrite(Link& link, const uint8_t* data, int count);

// A serial line takes one delivery (the choice of a packet and its write) at a time. While one
// is in progress, one more frame's delivery may wait for the line; the delivery of any further
// frame is coalesced into that waiting one: it would send the same next packet, and a line that
// does not drain cannot take more answers anyway. So a stalled line polled every few ms holds
// two worker threads, not one per poll. A network connection carries one frame, so its
// deliveries never meet and always go ahead.
class DeliveryTurn {
 public:
  // Waits while another delivery holds the line, unless one already waits; `group` is for the
  // log lines of coalesced deliveries.
  DeliveryTurn(const Link& link, uint8_t group);
  ~DeliveryTurn();
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;
  // False: this delivery was coalesced; send nothing.
  bool held() const { return held_; }

 private:
  bool held_ = false;
  int line_ = -1;  // the serial port whose turn is held; -1 for none (a network link)
};

}  // namespace dd
