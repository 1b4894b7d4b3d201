// The request client of the exported functions: one request to the request server on
// 127.0.0.1:2011, which may live in another process, and its 13-byte reply.
#pragma once

#include "core/request_message.h"

namespace dd {

// Sends a whole request to 127.0.0.1:2011 and reads the reply (prefix, then body) into the
// caller's zeroed kReplyBufferBytes `reply`, within one kReplyWaitMs deadline for the whole
// reply. 0, or DD_RESULT_NO_CONNECTION, DD_RESULT_SEND_FAILED, DD_RESULT_NO_REPLY_LENGTH,
// DD_RESULT_NO_REPLY_BODY (include/DeviceDriver.h). Releases one start of the socket library on
// every path.
int SendRequest(const char* request, int length, char* reply);
// SendRequest to `port` of 127.0.0.1 instead of 2011; tests point it at a server of their own.
int SendRequestTo(uint16_t port, const char* request, int length, char* reply);

}  // namespace dd
