#include "api/request_client.h"

#include <chrono>
#include <cstring>

#include "DeviceDriver.h"

namespace dd {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the connection to the request server. A listening server takes it at
// once; nobody listens during a takeover (the serving process has ended and the next has not
// yet claimed the port), and Windows, which tries a refused connection again for about a
// second, is asked not to: the call then fails with DD_RESULT_NO_CONNECTION at once, or at the
// latest after this bound where the system cannot be asked.
constexpr int kConnectWaitMs = 1000;

int CloseAndRelease(plat::Socket s, int result) {
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
  plat::SocketCleanup();
  return result;
}

}  // namespace

int SendRequest(const char* request, int length, char* reply) {
  return SendRequestTo(kRequestPort, request, length, reply);
}

int SendRequestTo(uint16_t port, const char* request, int length, char* reply) {
  const plat::Socket s = plat::ConnectLoopback(port, kConnectWaitMs);
  if (s == plat::kInvalidSocket) return CloseAndRelease(s, DD_RESULT_NO_CONNECTION);

  if (length < 0) length = 0;
  if (plat::SendAll(s, request, static_cast<size_t>(length)) != 0)
    return CloseAndRelease(s, DD_RESULT_SEND_FAILED);

  // The reply usually comes in one piece, and each read takes whatever has come; it may also
  // come in pieces, and then the prefix and the body are each read until complete. One deadline
  // for the whole reply: a peer that trickles a byte every few seconds cannot hold the call. The
  // reply is never there yet when the first read starts.
  RecvLimits limits;
  limits.GapMs = kReplyWaitMs;
  limits.Deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  limits.TryFirst = false;
  constexpr int kMost = kLengthPrefixDigits + kReplyBodyMax;
  int got = 0;
  if (RecvAtLeast(s, reply, kLengthPrefixDigits, kMost, &got, limits) != kRecvComplete) {
    std::memset(reply, 0, kReplyBufferBytes);
    return CloseAndRelease(s, DD_RESULT_NO_REPLY_LENGTH);
  }

  const int whole = ReplyLength(reply);
  // Bytes past the announced body are not part of the reply.
  if (got > whole) std::memset(reply + whole, 0, static_cast<size_t>(got - whole));
  // An empty or negative body length announces no reply at all.
  if (whole == kLengthPrefixDigits) return CloseAndRelease(s, DD_RESULT_NO_REPLY_BODY);
  if (RecvAtLeast(s, reply, whole, whole, &got, limits) != kRecvComplete)
    return CloseAndRelease(s, DD_RESULT_NO_REPLY_BODY);

  return CloseAndRelease(s, DD_RESULT_OK);
}

}  // namespace dd
