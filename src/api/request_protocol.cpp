// Framing of the local request protocol: the server side reads one length-prefixed message,
// the client side sends one request to 127.0.0.1:2011 and reads the 13-byte reply.
#include "api/request_protocol.h"

#include <climits>
#include <cstring>

namespace {

constexpr int kPrefixBytes = 4;
// The reply buffer holds the prefix and at most this many body bytes.
constexpr int kReplyBodyMax = kReplyBufferBytes - kPrefixBytes;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads exactly `count` bytes with RecvWait; 0 when all arrived, -1 otherwise.
int RecvWaitAll(plat::Socket s, char* buffer, int count) {
  int got = 0;
  while (got < count) {
    const int n = RecvWait(s, buffer + got, count - got);
    if (n < 0) return -1;
    got += n;
  }
  return 0;
}

int CloseAndRelease(plat::Socket s, int result) {
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
  plat::SocketCleanup();
  return result;
}

}  // namespace

int DecimalValue(const char* text, int count) {
  if (text == nullptr || count <= 0) return 0;
  int i = 0;
  while (i < count && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < count && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated wide and saturated, so a long digit run (an address field may hold hundreds)
  // stays defined.
  long long value = 0;
  for (; i < count && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int RecvExact(int count, plat::Socket s, char* buffer) {
  int got = 0;
  while (got < count) {
    // The wait starts anew for every read: a slow sender is fine as long as no gap is longer.
    if (plat::WaitReadable(s, kRecvGapMs) != 1) return -1;
    const int n = plat::Recv(s, buffer + got, static_cast<size_t>(count - got));
    if (n <= 0) return -1;
    got += n;
  }
  return 0;
}

int RecvFrame(plat::Socket s, char* record) {
  if (RecvExact(kPrefixBytes, s, record) != 0) return -1;
  int body = DecimalValue(record, kPrefixBytes);
  if (body < 0) return -2;
  // Longer messages are cut to what a record holds; the rest stays unread.
  if (body > kMaxBodyBytes) body = kMaxBodyBytes;
  if (RecvExact(body, s, record + kPrefixBytes) != 0) return -2;
  record[kPrefixBytes + body] = '\0';
  return kPrefixBytes + body;
}

int RecvWait(plat::Socket s, char* buffer, int size) {
  if (size <= 0) return -1;
  if (plat::WaitReadable(s, kReplyWaitMs) != 1) return -1;
  const int n = plat::Recv(s, buffer, static_cast<size_t>(size));
  return n > 0 ? n : -1;
}

int SendRequest(const char* request, int length, char* reply) {
  const plat::Socket s = plat::TcpConnect(kRequestHost, kRequestPort);
  if (s == plat::kInvalidSocket) return CloseAndRelease(s, -2);

  if (length < 0) length = 0;
  if (plat::SendAll(s, request, static_cast<size_t>(length)) != 0) return CloseAndRelease(s, -3);

  // The reply may come in pieces: the prefix and the body are each read until complete.
  char prefix[kPrefixBytes + 1] = {};
  if (RecvWaitAll(s, prefix, kPrefixBytes) != 0) return CloseAndRelease(s, -4);
  std::memcpy(reply, prefix, kPrefixBytes);

  int body = DecimalValue(prefix, kPrefixBytes);
  if (body > kReplyBodyMax) body = kReplyBodyMax;
  // An empty or negative body length announces no reply at all.
  if (body <= 0) return CloseAndRelease(s, -5);
  if (RecvWaitAll(s, reply + kPrefixBytes, body) != 0) return CloseAndRelease(s, -5);

  return CloseAndRelease(s, 0);
}
