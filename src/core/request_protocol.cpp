// Reading one length-prefixed message from a stream socket.
#include "core/request_protocol.h"

#include <cstring>

#include "core/decimal.h"

namespace dd {

int RecvAtLeast(plat::Socket s, char* buffer, int least, int most, int* got,
                const RecvLimits& limits) {
  bool first = limits.TryFirst;
  if (limits.OsError != nullptr) *limits.OsError = 0;
  // A read or wait that failed tells its system reason; an end or a time-out has none.
  const auto failed = [&limits] {
    if (limits.OsError != nullptr) *limits.OsError = plat::LastOsError();
    return kRecvFailed;
  };
  while (*got < least) {
    if (most <= *got) return kRecvFailed;  // no room for what is still wanted
    int n = plat::kNothingYet;
    const size_t room = static_cast<size_t>(most - *got);
    if (first) n = plat::RecvReady(s, buffer + *got, room);
    first = false;
    if (n == plat::kNothingYet) {
      // Without a deadline the wait starts anew for every read: a slow sender is fine as long
      // as no gap is longer. With one, a peer that trickles a byte now and then is left there.
      int wait = limits.GapMs;
      if (limits.Deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              *limits.Deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return kRecvFailed;
        if (left < wait) wait = static_cast<int>(left);
      }
      const int ready = plat::WaitReadable(s, wait);
      if (ready < 0) return failed();
      if (ready == 0) return kRecvFailed;
      n = plat::Recv(s, buffer + *got, room);
      if (n == plat::kNothingYet) continue;  // nothing after all: wait again, within the limits
    }
    if (n < 0) return failed();
    if (n == 0) return kRecvFailed;
    *got += n;
  }
  return kRecvComplete;
}

int PrefixLength(const char* message) { return FieldNumber(message, kLengthPrefixDigits); }

int RecvExact(plat::Socket s, char* buffer, int count) {
  int got = 0;
  return RecvAtLeast(s, buffer, count, count, &got);
}

int RecvFrame(plat::Socket s, char* record, int* os_error) {
  // A message usually comes in one piece: the first read takes whatever has come, up to what a
  // record holds. The connection carries this one message, so bytes read past it are dropped
  // just as unread ones would be.
  constexpr int kMost = kLengthPrefixDigits + kMaxBodyBytes;
  int got = 0;
  RecvLimits limits;
  limits.OsError = os_error;
  if (RecvAtLeast(s, record, kLengthPrefixDigits, kMost, &got, limits) != kRecvComplete)
    return kFrameNoPrefix;
  int body = PrefixLength(record);
  if (body < 0) return kFrameNoBody;
  // Longer messages are cut to what a record holds; the rest stays unread.
  if (body > kMaxBodyBytes) body = kMaxBodyBytes;
  const int length = kLengthPrefixDigits + body;
  if (RecvAtLeast(s, record, length, length, &got, limits) != kRecvComplete) return kFrameNoBody;
  // What came past the message is not part of it: the record ends as if it had stayed unread.
  std::memset(record + length, 0, static_cast<size_t>(got - length + 1));
  return length;
}

}  // namespace dd
