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

// Whether a delivery waits for the serial line `port` (one holds it meanwhile).
bool DeliveryWaits(int port);

// What a delivery sends: the next queued packet of the group, or the open reply.
enum class Delivery { kPacket, kOpenReply };

// A serial line takes one delivery (the choice of a packet and its write, or an open reply) at
// a time. While one is in progress, one more frame's delivery may wait for the line; the
// delivery of any further frame is coalesced into that waiting one: it would send the same next
// packet, and a line that does not drain cannot take more answers anyway. So a stalled line
// polled every few ms holds two worker threads, not one per poll. An open reply is never lost to
// the coalescing: a coalesced open reply is owed by the waiting delivery, which sends it first,
// in place of its packet. A network connection carries one frame, so its deliveries never meet
// and always go ahead.
//
// Each coalesced delivery is logged at level 2. The start and end of a run of them are logged at
// every level only for a line that has been busy past the write bound (kSerialWriteStallMs), a
// stalled one; a shorter run's end is logged at level 2.
class DeliveryTurn {
 public:
  // Waits while another delivery holds the line, unless one already waits; `group` is for the
  // log lines of coalesced deliveries, `open_address` the bus address an open reply goes to.
  DeliveryTurn(const Link& link, uint8_t group, Delivery kind = Delivery::kPacket,
               uint8_t open_address = 0);
  ~DeliveryTurn();
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;
  // False: this delivery was coalesced; send nothing.
  bool held() const { return held_; }
  // Held: whether this delivery sends an open reply, its own or one that a coalesced frame
  // left owing, and to which bus address.
  bool open_reply() const { return open_reply_; }
  uint8_t open_address() const { return open_address_; }

 private:
  bool held_ = false;
  bool open_reply_ = false;
  uint8_t open_address_ = 0;
  int line_ = -1;  // the serial port whose turn is held; -1 for none (a network link)
};

}  // namespace dd
