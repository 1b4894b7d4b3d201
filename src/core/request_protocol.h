// The length-prefixed stream framing shared by the local request protocol on TCP port 2011 and
// the network controller link on port 9002: a 4-digit decimal length, then that many bytes.
// The request server reads one message per connection with RecvFrame; the request client
// (api/request_client.h) sends one and reads the 13-byte reply.
#pragma once

#include <chrono>
#include <optional>

#include "platform/platform.h"

namespace dd {

constexpr int kLengthPrefixDigits = 4;  // "0013": the body length, zero-padded
constexpr uint16_t kRequestPort = 2011;
constexpr const char* kRequestHost = "127.0.0.1";
constexpr int kRecvGapMs = 2000;     // longest silence tolerated inside one message
constexpr int kReplyWaitMs = 6000;   // longer than the handler's 5000 ms wait for an answer
constexpr int kMaxBodyBytes = 2047;  // body bytes a record holds
constexpr int kRecordBytes = kLengthPrefixDigits + kMaxBodyBytes + 1;
constexpr int kReplyBufferBytes = 512;

// Results of RecvExact; RecvFrame returns the message length or one of its own two failures.
enum RecvResult : int {
  kRecvComplete = 0,
  kRecvFailed = -1,
};
enum FrameResult : int {
  kFrameNoPrefix = -1,  // the 4 prefix characters did not arrive
  kFrameNoBody = -2,    // the body did not arrive, or the prefix is negative
};

// How long RecvAtLeast's reads may wait: each at most `GapMs`; with a `Deadline`, all of them
// end there. `TryFirst`: the first read takes what has already arrived without a wait, which
// saves a system call where the bytes are usually there (not for an answer still to come).
struct RecvLimits {
  int GapMs = kRecvGapMs;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  bool TryFirst = true;
  // Where a failure's system reason goes, when given: the code of the read or wait that
  // failed (plat::LastOsError), 0 when the peer ended or the time ran out.
  int* OsError = nullptr;
};
// Reads into `buffer` until at least `least` bytes are there, each read taking what has come,
// up to `most` in all; `*got` counts what is there so far (and may start above 0).
// kRecvComplete, or kRecvFailed when the peer ended, a read failed or a wait ran out.
int RecvAtLeast(plat::Socket s, char* buffer, int least, int most, int* got,
                const RecvLimits& limits = {});
// Reads exactly `count` bytes, each read within kRecvGapMs of the last. kRecvComplete (also at
// once for count <= 0) or kRecvFailed.
int RecvExact(plat::Socket s, char* buffer, int count);
// Reads one length-prefixed message into `record` (kRecordBytes) and 0-terminates it. Returns
// 4 + body length, or a FrameResult. A longer body is cut to kMaxBodyBytes. `os_error`, when
// given, tells a failure's system reason as RecvLimits::OsError does.
int RecvFrame(plat::Socket s, char* record, int* os_error = nullptr);
// The body length a message's prefix announces (atoi rules on its 4 characters).
int PrefixLength(const char* message);

}  // namespace dd
