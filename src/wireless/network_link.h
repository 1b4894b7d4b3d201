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
  kListenerStopped = 0,  // the serving term ended: the port was let go
  kListenerBroken = -2,  // the listening socket failed and the term ended before it was back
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

// Thread body of the listener for the serving term `start` (a ServingTerm carried in the
// pointer, see core/serving_term.h). Claims port 9002, at once and then at every claim interval
// while another holder has it; a listener that breaks is logged with the system's reason and
// claimed again. Ends when the term ends, having let the port go. A thread with a term was
// counted with LinkThreadStarted by its starter; it counts itself out.
int RunNetworkListener(void* start);
// Wakes this process's listener, when it is in its accept loop, with a connection of its own,
// so that it sees its term has ended (see EndServingTerm).
void WakeNetworkListener();
// Serves one controller connection (a body of the accept loop, which closes it afterwards).
int HandleControllerConnection(plat::Socket connection);

}  // namespace dd
