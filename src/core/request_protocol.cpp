// Reading one length-prefixed message from a stream socket.
#include "core/request_protocol.h"

#include "core/decimal.h"

namespace dd {

int PrefixLength(const char* message) { return FieldNumber(message, kLengthPrefixDigits); }

int RecvExact(int count, plat::Socket s, char* buffer) {
  int got = 0;
  while (got < count) {
    // The wait starts anew for every read: a slow sender is fine as long as no gap is longer.
    if (plat::WaitReadable(s, kRecvGapMs) != 1) return kRecvFailed;
    const int n = plat::Recv(s, buffer + got, static_cast<size_t>(count - got));
    if (n <= 0) return kRecvFailed;
    got += n;
  }
  return kRecvComplete;
}

int RecvFrame(plat::Socket s, char* record) {
  if (RecvExact(kLengthPrefixDigits, s, record) != kRecvComplete) return kFrameNoPrefix;
  int body = PrefixLength(record);
  if (body < 0) return kFrameNoBody;
  // Longer messages are cut to what a record holds; the rest stays unread.
  if (body > kMaxBodyBytes) body = kMaxBodyBytes;
  if (RecvExact(body, s, record + kLengthPrefixDigits) != kRecvComplete) return kFrameNoBody;
  record[kLengthPrefixDigits + body] = '\0';
  return kLengthPrefixDigits + body;
}

}  // namespace dd
