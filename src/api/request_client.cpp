#include "api/request_client.h"

#include <chrono>
#include <cstring>

#include "DeviceDriver.h"

namespace dd {

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `count` bytes before `deadline`; 0 when all arrived, -1 otherwise. One deadline
// for the whole reply: a peer that trickles a byte every few seconds cannot hold the call.
int RecvAllBefore(plat::Socket s, char* buffer, int count, Clock::time_point deadline) {
  int got = 0;
  while (got < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    const int n = RecvWait(s, buffer + got, count - got, static_cast<int>(left));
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

  // The reply may come in pieces: the prefix and the body are each read until complete.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  char prefix[kLengthPrefixDigits + 1] = {};
  if (RecvAllBefore(s, prefix, kLengthPrefixDigits, deadline) != 0)
    return CloseAndRelease(s, DD_RESULT_NO_REPLY_LENGTH);
  std::memcpy(reply, prefix, kLengthPrefixDigits);

  int body = PrefixLength(prefix);
  if (body > kReplyBodyMax) body = kReplyBodyMax;
  // An empty or negative body length announces no reply at all.
  if (body <= 0) return CloseAndRelease(s, DD_RESULT_NO_REPLY_BODY);
  if (RecvAllBefore(s, reply + kLengthPrefixDigits, body, deadline) != 0)
    return CloseAndRelease(s, DD_RESULT_NO_REPLY_BODY);

  return CloseAndRelease(s, DD_RESULT_OK);
}

}  // namespace dd
