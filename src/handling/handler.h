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

// The longest display text, a filled template or joined rows. The request's own limits are
// those of core/request_message.h.
constexpr int kMaxTextBytes = 255;

// Serves one request connection (a body of the accept loop, which closes it afterwards): 0 when
// the reply was sent, else -1.
int HandleRequestConnection(plat::Socket connection);

// Everything between reading a request and replying: decodes `record` (the `length` received
// characters, prefix included; nothing beyond them is read) with DecodeRequest, builds and
// queues the packets and waits at most `ack_wait_ms` for an expected answer. 0 when the
// operation succeeded, else -1. Every refusal, and every call sent although it cannot work as
// meant (a screen or controller not enabled, a ticket or window that is not GBK), writes its
// line of core/call_causes.h to the PDJ log, at every log level.
int HandleRequest(const char* record, int length, unsigned ack_wait_ms = kAckWaitMs);

}  // namespace dd
