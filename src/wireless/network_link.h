// The network controller link: a listener on TCP port 9002 for every controller attached by
// network; each connection carries one length-prefixed frame, is identified by its remote
// address, answered through the dispatcher and closed.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace dd {

constexpr uint16_t kControllerPort = 9002;

// Results of CheckNetworkMessage: the reason words of the log.
enum NetworkCheck : int {
  kNetworkOk = 0,
  kNack1 = -1,  // length field differs from the unstuffed frame
  kNack2 = -2,  // shorter than a frame, or no FF FF at the end
  kNack3 = -3,  // nothing after the prefix
};

// Thread results (nobody reads them; they say how the thread ended).
enum ListenerEnd : int {
  kListenerNoPort = -1,  // port 9002 could not be bound
  kListenerBroken = -2,  // the listening socket failed
};
enum ConnectionEnd : int {
  kConnectionAnswered = 0,
  kConnectionRefused = -1,  // an unknown address, or a frame that failed its checks
  kConnectionNothingReceived = -2,
};

// Unstuffs the frame of a received message (`length` bytes: the 4 prefix characters, then
// the frame as received) in place from byte 4 and checks it. `*unstuffed_length` gets the
// message length after unstuffing, prefix and terminator included.
int CheckNetworkMessage(uint8_t* message, int length, int* unstuffed_length);

// The group (1-4) of the first enabled network controller whose IP is `address`; 0 for none.
uint8_t FindNetworkGroup(const char* address);

// Thread body of the listener. Ends only when it cannot listen or the listener breaks.
int RunNetworkListener(void* unused);
// Serves one controller connection (a body of the accept loop, which closes it afterwards).
int HandleControllerConnection(plat::Socket connection);

}  // namespace dd
