// Reading one length-prefixed message from a stream socket.
#include "core/request_protocol.h"

#include <cstring>

#include "core/decimal.h"

namespace dd {

namespace {

// Reads into `buffer` until at least `least` bytes are there, each read taking what has come,
// up to `most` in all; each wait within kRecvGapMs of the last read. `*got` counts what is
// there so far. The first read does not wait where the bytes have already arrived.
int RecvAtLeast(plat::Socket s, char* buffer, int least, int most, int* got) {
  bool first = true;
  while (*got < least) {
    int n = plat::kNothingYet;
    const size_t room = static_cast<size_t>(most - *got);
    if (first) n = plat::RecvReady(s, buffer + *got, room);
    first = false;
    if (n == plat::kNothingYet) {
      // The wait starts anew for every read: a slow sender is fine as long as no gap is longer.
      if (plat::WaitReadable(s, kRecvGapMs) != 1) return kRecvFailed;
      n = plat::Recv(s, buffer + *got, room);
    }
    if (n <= 0) return kRecvFailed;
    *got += n;
  }
  return kRecvComplete;
}

}  // namespace

int PrefixLength(const char* message) { return FieldNumber(message, kLengthPrefixDigits); }

int RecvExact(int count, plat::Socket s, char* buffer) {
  int got = 0;
  return RecvAtLeast(s, buffer, count, count, &got);
}

int RecvFrame(plat::Socket s, char* record) {
  // A message usually comes in one piece: the first read takes whatever has come, up to what a
  // record holds. The connection carries this one message, so bytes read past it are dropped
  // just as unread ones would be.
  constexpr int kMost = kLengthPrefixDigits + kMaxBodyBytes;
  int got = 0;
  if (RecvAtLeast(s, record, kLengthPrefixDigits, kMost, &got) != kRecvComplete)
    return kFrameNoPrefix;
  int body = PrefixLength(record);
  if (body < 0) return kFrameNoBody;
  // Longer messages are cut to what a record holds; the rest stays unread.
  if (body > kMaxBodyBytes) body = kMaxBodyBytes;
  const int length = kLengthPrefixDigits + body;
  if (RecvAtLeast(s, record, length, length, &got) != kRecvComplete) return kFrameNoBody;
  // What came past the message is not part of it: the record ends as if it had stayed unread.
  std::memset(record + length, 0, static_cast<size_t>(got - length + 1));
  return length;
}

}  // namespace dd
