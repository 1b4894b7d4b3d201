#include "api/request_client.h"

#include <chrono>
#include <cstring>

#include "DeviceDriver.h"

namespace dd {

namespace {

using Clock = std::chrono::steady_clock;

// Reads into `buffer` until at least `least` bytes are there, each read taking what has come,
// up to `most` in all; `*got` counts what is there so far. 0 when they came before `deadline`,
// -1 otherwise. One deadline for the whole reply: a peer that trickles a byte every few seconds
// cannot hold the call.
int RecvAtLeastBefore(plat::Socket s, char* buffer, int least, int most, int* got,
                      Clock::time_point deadline) {
  while (*got < least) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    const int n = RecvWait(s, buffer + *got, most - *got, static_cast<int>(left));
    if (n < 0) return -1;
    *got += n;
  }
  return 0;
}

int CloseAndRelease(plat::Socket s, int result) {
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
  plat::SocketCleanup();
  return result;
}

}  // namespace

int RecvWait(plat::Socket s, char* buffer, int size, int timeout_ms) {
  if (size <= 0) return -1;
  if (plat::WaitReadable(s, timeout_ms) != 1) return -1;
  const int n = plat::Recv(s, buffer, static_cast<size_t>(size));
  return n > 0 ? n : -1;
}

int SendRequest(const char* request, int length, char* reply) {
  return SendRequestTo(kRequestPort, request, length, reply);
}

int SendRequestTo(uint16_t port, const char* request, int length, char* reply) {
  const plat::Socket s = plat::TcpConnect(kRequestHost, port);
  if (s == plat::kInvalidSocket) return CloseAndRelease(s, DD_RESULT_NO_CONNECTION);

  if (length < 0) length = 0;
  if (plat::SendAll(s, request, static_cast<size_t>(length)) != 0)
    return CloseAndRelease(s, DD_RESULT_SEND_FAILED);

  // The reply usually comes in one piece, and each read takes whatever has come; it may also
  // come in pieces, and then the prefix and the body are each read until complete.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  constexpr int kMost = kLengthPrefixDigits + kReplyBodyMax;
  int got = 0;
  if (RecvAtLeastBefore(s, reply, kLengthPrefixDigits, kMost, &got, deadline) != 0) {
    std::memset(reply, 0, kReplyBufferBytes);
    return CloseAndRelease(s, DD_RESULT_NO_REPLY_LENGTH);
  }

  int body = PrefixLength(reply);
  if (body > kReplyBodyMax) body = kReplyBodyMax;
  const int whole = kLengthPrefixDigits + (body > 0 ? body : 0);
  // Bytes past the announced body are not part of the reply.
  if (got > whole) std::memset(reply + whole, 0, static_cast<size_t>(got - whole));
  // An empty or negative body length announces no reply at all.
  if (body <= 0) return CloseAndRelease(s, DD_RESULT_NO_REPLY_BODY);
  if (RecvAtLeastBefore(s, reply, whole, whole, &got, deadline) != 0)
    return CloseAndRelease(s, DD_RESULT_NO_REPLY_BODY);

  return CloseAndRelease(s, DD_RESULT_OK);
}

}  // namespace dd
