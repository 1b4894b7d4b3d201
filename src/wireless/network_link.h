// The network controller link: a listener on TCP port 9002 for every controller attached by
// network; each connection carries one length-prefixed frame, is identified by its remote
// address, answered through the dispatcher and closed.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr uint16_t kControllerPort = 9002;
constexpr unsigned kAcceptRetryPauseMs = 100;  // after a transient accept failure

// Start record of a connection thread (heap, taken over by the thread).
struct NetworkStart {
  plat::Socket Connection;
};

// Results of CheckNetworkMessage: the reason words of the log.
constexpr int kNetworkOk = 0;
constexpr int kNack1 = -1;  // length field differs from the unstuffed frame
constexpr int kNack2 = -2;  // shorter than a frame, or no FF FF at the end
constexpr int kNack3 = -3;  // nothing after the prefix

// Unstuffs the frame of a received message (`length` bytes: the 4 prefix characters, then
// the frame as received) in place from byte 4 and checks it. `*unstuffed_length` gets the
// message length after unstuffing, prefix and terminator included.
int CheckNetworkMessage(uint8_t* message, int length, int* unstuffed_length);

// The group (1-4) of the first enabled network controller whose IP is `address`; 0 for none.
uint8_t FindNetworkGroup(const char* address);

// Thread body of the listener. Ends (-1) only when it cannot listen or the listener breaks.
int ServiceWirelessSocket(void* unused);
// Thread body of one connection: `start` is a heap NetworkStart. -1 unknown address or a
// rejected frame, -2 nothing received, else the dispatcher's result.
int Proc_Wireless_Socket(void* start);
