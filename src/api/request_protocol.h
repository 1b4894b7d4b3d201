// The local request protocol on TCP port 2011: a 4-digit decimal length prefix, then that many
// bytes; one request and one 13-byte reply per connection. Also used by the network controller
// link, where the prefix is followed by a binary frame.
#pragma once

#include "platform/platform.h"

constexpr uint16_t kRequestPort = 2011;
constexpr const char* kRequestHost = "127.0.0.1";
constexpr int kRecvGapMs = 2000;     // longest silence tolerated inside one message
constexpr int kReplyWaitMs = 6000;   // longer than the handler's 5000 ms wait for an answer
constexpr int kMaxBodyBytes = 2047;  // body bytes a record holds
constexpr int kRecordBytes = 4 + kMaxBodyBytes + 1;
constexpr int kReplyBufferBytes = 512;

// Decimal text as C's atoi reads it, looking at no more than `count` bytes: leading blanks,
// an optional sign, then digits up to the first other byte; no digits give 0.
int DecimalValue(const char* text, int count);

// Reads exactly `count` bytes. 0 when all arrived (also at once for count <= 0), -1 otherwise.
int RecvExact(int count, plat::Socket s, char* buffer);
// Reads one length-prefixed message into `record` (kRecordBytes). Returns 4 + body length, -1
// when the prefix did not arrive, -2 when the body did not arrive or the prefix is negative.
int RecvFrame(plat::Socket s, char* record);
// Waits up to 6 s for data, then reads once at most `size` bytes. Bytes read, or -1.
int RecvWait(plat::Socket s, char* buffer, int size);
// Sends a whole request to 127.0.0.1:2011 and reads the reply (prefix, then body) into the
// caller's zeroed 512-byte `reply`. 0, or -2 no connection, -3 send failed, -4 no reply prefix,
// -5 no reply body. Releases one start of the socket library on every path.
int SendRequest(const char* request, int length, char* reply);
