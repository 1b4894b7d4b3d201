// The operation request handler: turns one request of the local protocol into packets for the
// addressed screens, queues them per group, waits for the answer where one is expected and
// sends the one-character result back.
//
// Error convention of the handling layer: 0 when the operation succeeded (reply "0"), -1 for
// any failure (reply "1"); the reason is always in the PDJ log, never in the result.
#pragma once

#include "platform/platform.h"

namespace dd {

// Longest the handler waits for a controller's answer to its last packet.
constexpr unsigned kAckWaitMs = 5000;

// Limits of the handler's working fields: an address field of 511 characters, ticket and
// window numbers of 9, display texts of 255 bytes.
constexpr int kMaxAddressChars = 511;
constexpr int kMaxNumberChars = 9;
constexpr int kMaxTextBytes = 255;

// Serves one request connection (a body of the accept loop, which closes it afterwards): 0 when
// the reply was sent, else -1.
int HandleRequestConnection(plat::Socket connection);

// Everything between reading a request and replying: decodes `record` (the `length` received
// characters, prefix included; nothing beyond them is read), builds and queues the packets and
// waits at most `ack_wait_ms` for an expected answer. 0 when the operation succeeded, else -1.
int HandleRequest(const char* record, int length, unsigned ack_wait_ms = kAckWaitMs);

}  // namespace dd
