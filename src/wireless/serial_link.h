// The serial controller link: one thread per serially attached controller reads the port a
// byte at a time, cuts the bytes into frames at FF FF, checks and unstuffs each frame and hands
// it to a worker thread of its own that runs the dispatcher. A line that cannot be opened or
// that fails is closed and tried again every ReconnectSeconds of the group.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/serving_term.h"

namespace dd {

constexpr size_t kSerialFrameBytes = 4096;  // receive buffer; more without a terminator is noise
constexpr int kSerialWaitMs = 1000;         // longest wait for a byte (a hang-up ends it early)
constexpr unsigned kSerialDropPauseMs = 2;  // after a dropped frame

// Start record of a RunSerialLink thread (heap, taken over by the thread).
struct SerialStart {
  uint8_t Group;
  uint8_t Port;
  // The link ends, closing its port, when this term ends (core/serving_term.h).
  ServingTerm Term = kNoTerm;
};

// One frame on its way from the reading thread to a worker (heap, taken over by the worker).
struct ReceivedFrame {
  uint8_t Group;
  uint8_t Port;
  uint8_t Bytes[kSerialFrameBytes];  // unstuffed, byte 0 through the terminator
  uint16_t Length;
};

// What SerialReceiver::Feed made of a byte.
enum FeedResult : int {
  kFeedNeedMore = 0,
  kFeedFrame = 1,    // *out holds a checked, unstuffed frame
  kFeedDropped = 2,  // a complete or overlong frame was thrown away
};

// The receive loop's frame cutting and checking, without a port, so that it can be driven
// byte by byte. Zero-initialise it (or call Reset) before the first byte.
struct SerialReceiver {
  uint8_t Group;  // for the dump line
  uint8_t Port;
  size_t Count;
  uint8_t Buffer[kSerialFrameBytes];  // the bytes as received, stuffed
  void Reset() { Count = 0; }
  int Feed(uint8_t byte, ReceivedFrame* out);
};

// How RunSerialLink ended.
enum SerialLinkEnd : int {
  kSerialLinkOpenFailed = -1,  // the port could not be opened (or there was no start record)
  kSerialLinkConfigureFailed = -2,
  kSerialLinkLineFailed = -3,  // a read failed: the line hung up
  kSerialLinkStopped = -4,     // the serving term ended: the port was let go
};
// Thread body: `start` is a heap SerialStart. A port that another holder has open (a process
// that is ending, or that held port 2011 before this one) is tried again every kClaimRetryMs
// until this link holds it, whatever ReconnectSeconds says. Otherwise, with the group's
// ReconnectSeconds above 0, a failed open, configure or read closes the port and tries again
// after that pause (the value is read at each outage); with 0 the link ends with a
// SerialLinkEnd. Whatever it is doing, the link ends with kSerialLinkStopped, its port closed,
// within about kSerialWaitMs of the end of its term. A start record with a term was counted with
// LinkThreadStarted by its starter; the thread counts itself out.
int RunSerialLink(void* start);
// Thread body: `frame` is a heap ReceivedFrame, handed to the dispatcher. Returns 0.
int RunFrameWorker(void* frame);
// Worker threads not yet finished (tests wait for 0 before they reset the tables).
int SerialWorkersRunning();

}  // namespace dd
