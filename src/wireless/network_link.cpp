#include "wireless/network_link.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/accept_loop.h"
#include "core/decimal.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "core/os_reason.h"
#include "core/request_protocol.h"
#include "core/serving_term.h"
#include "core/thread_guard.h"
#include "wireless/answers.h"
#include "wireless/dispatcher.h"
#include "wireless/frame.h"
#include "wireless/link.h"

namespace dd {

namespace {

constexpr int kPrefixBytes = kLengthPrefixDigits;
// Prefix plus the 10 bytes of the smallest frame.
constexpr int kMinMessageBytes = kPrefixBytes + static_cast<int>(kFrameOverhead);
// Counted from the start of the message: with the 4-character prefix these are bytes 9 and 10.
constexpr int kLengthHigh = kPrefixBytes + 5;  // frame bytes 5 and 6
constexpr int kLengthLow = kPrefixBytes + 6;

const char* NackMessage(int check) {
  switch (check) {
    case kNack3:
      return "[Proc_Wireless_Socket]接收无线数据包错误 NACK3";
    case kNack2:
      return "[Proc_Wireless_Socket]接收无线数据包错误 NACK2";
    default:
      return "[Proc_Wireless_Socket]接收无线数据包错误 NACK1";
  }
}

// The broken listener is logged by AcceptWhileServing, which tells it apart from the end of
// this process's term.
constexpr AcceptLoopTexts kControllerAcceptTexts = {
    "[ServiceWirelessSocket]接受网络连接失败，稍后重试",
    nullptr,
    nullptr,
    "[ServiceWirelessSocket]接受网络连接恢复正常，失败次数",
};

// The term whose listener is in its accept loop (one listener at a time holds the port), and
// whether it is there: the end of the term wakes it with a connection of its own.
std::atomic<ServingTerm> g_accepting_term{kNoTerm};
std::atomic<bool> g_accepting{false};
std::atomic<bool> g_broken_logged{false};
// The wake connection goes to this process's own listener on loopback: it is taken at once.
constexpr int kListenerWakeConnectMs = 1000;

}  // namespace

// The buffer is rewritten, so anything that needs the bytes as received must read them before this
// call. Afterwards only `*unstuffed_length` measures the message; it is set on failures too.
int CheckNetworkMessage(uint8_t* message, int length, int* unstuffed_length) {
  int m = length;
  if (message != nullptr && length >= kPrefixBytes + static_cast<int>(kTerminatorBytes))
    m = static_cast<int>(UnescapeFrame(message, kPrefixBytes, static_cast<uint32_t>(length)));
  if (unstuffed_length != nullptr) *unstuffed_length = m;
  if (message == nullptr || m <= kPrefixBytes) return kNack3;
  // Must come before the length field is read: a shorter message might not reach bytes 9 and 10.
  if (m < kMinMessageBytes || !EndsWithTerminator(message, static_cast<size_t>(m))) return kNack2;
  const int field = (message[kLengthHigh] << 8) | message[kLengthLow];
  // The field counts payload bytes only. With a field of 5, m must be 19: 4 prefix, 7 header, 5
  // payload, 1 checksum and 2 terminator bytes.
  if (field != m - kMinMessageBytes) return kNack1;
  return kNetworkOk;
}

uint8_t FindNetworkGroup(const char* address) {
  // A connection whose address could not be told matches nothing, not a controller whose IP
  // was left empty.
  if (address == nullptr || address[0] == '\0') return 0;
  // The lowest group wins when two enabled network entries share an IP.
  for (int g = 1; g <= kGroupCount; ++g) {
    const WirelessConfig* w = WirelessOf(g);
    if (w->Enabled != 0 && w->ConnectType == kConnectNetwork &&
        std::strncmp(w->IP, address, kIpBytes) == 0)
      return static_cast<uint8_t>(g);
  }
  return 0;
}

namespace {

int ServeControllerConnection(plat::Socket s) {
  char address[16] = {0};
  if (!plat::RemoteAddress(s, address)) address[0] = '\0';
  address[sizeof address - 1] = '\0';
  const uint8_t group = FindNetworkGroup(address);
  if (group == 0) {
    if (LogAt(1))
      LogF(kLogPdj, "[Proc_Wireless_Socket]网络模块IP(%s)没有在配置文件中设置，不做处理", address);
    return kConnectionRefused;
  }

  Link link{kLinkNetwork, s, false};
  char message[kRecordBytes];
  std::memset(message, 0, sizeof message);
  int os_error = 0;
  const int received = RecvFrame(s, message, &os_error);
  if (received < 0) {
    // Even a failed exchange releases one packet to the controller.
    ReturnOperMsg(link, group);
    LogF(kLogPdj, "[Proc_Wireless_Socket]线程接收无线数据包失败：%d%s", received,
         OsReason(os_error).c_str());
    return kConnectionNothingReceived;
  }
  const int length = received <= kRecordBytes ? received : kRecordBytes;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(message);
  if (LogAt(2)) {
    char head[128];
    // The length the prefix announced, as the controller meant it.
    std::snprintf(head, sizeof head, "[Proc_Wireless_Socket]接收无线数据包，长度=%d\n",
                  PrefixLength(message) + kPrefixBytes);
    std::string line = head;
    AppendHexDump(line, bytes, static_cast<size_t>(length));
    LogF(kLogPdj, "%s", line.c_str());
  }

  int m = 0;
  const int check = CheckNetworkMessage(bytes, length, &m);
  if (check != kNetworkOk) {
    LogF(kLogPdj, "%s", NackMessage(check));
    ReturnOperMsg(link, group);
    return kConnectionRefused;
  }

  // The checksum is not verified on this link.
  DispatchFrame(group, bytes + kPrefixBytes, link, static_cast<uint16_t>(m - kPrefixBytes));
  return kConnectionAnswered;
}

}  // namespace

int HandleControllerConnection(plat::Socket connection) {
  // A failure (out of memory, say) loses this connection only; the accept loop closes it.
  try {
    return ServeControllerConnection(connection);
  } catch (...) {
    LogThreadFailure("[Proc_Wireless_Socket]网络连接处理线程异常结束，连接关闭");
    // Returned wherever the exception arose, even after a frame had been received.
    return kConnectionNothingReceived;
  }
}

namespace {

// Accepts for the controller listener while this process serves. Once the term has ended, the
// connection that woke it (and any other) is closed and the listener reported broken, so that
// the accept loop ends every thread and lets the port go. A real failure of the listener is
// logged here, with the system's reason.
plat::Socket AcceptWhileServing(plat::Socket listener, plat::AcceptError* error) {
  const plat::Socket connection = plat::TcpAccept(listener, error);
  const int reason = plat::LastOsError();
  if (!StillServing(g_accepting_term.load())) {
    if (connection != plat::kInvalidSocket) plat::CloseSocket(connection);
    *error = plat::AcceptError::kFatal;
    return plat::kInvalidSocket;
  }
  if (connection == plat::kInvalidSocket && *error == plat::AcceptError::kFatal &&
      !g_broken_logged.exchange(true)) {
    LogF(kLogPdj, "[ServiceWirelessSocket]网络无线服务端口失效：%d，重新获取端口%s", reason,
         OsReason(reason).c_str());
  }
  return connection;
}

// Claims port 9002 for `term`: at once, then at every claim interval while another holder has
// it. Said once when it starts failing; kInvalidSocket once the term has ended.
plat::Socket ClaimControllerPort(ServingTerm term) {
  bool failing = false;
  for (;;) {
    // Controllers connect from elsewhere on the network: every interface.
    const plat::Socket listener = plat::TcpListen(nullptr, kControllerPort, kListenBacklog);
    if (listener != plat::kInvalidSocket) return listener;
    if (!failing)
      LogF(kLogPdj, "[ServiceWirelessSocket]获取网络无线服务端口失败%s", OsReason().c_str());
    failing = true;
    if (!PauseWhileServing(term, kClaimRetryMs)) return plat::kInvalidSocket;
  }
}

}  // namespace

int RunNetworkListener(void* start) {
  const auto term = static_cast<ServingTerm>(reinterpret_cast<std::uintptr_t>(start));
  plat::SocketStartup();
  int end = kListenerStopped;
  // Served until the term ends; a listener that breaks is claimed again.
  while (StillServing(term)) {
    const plat::Socket listener = ClaimControllerPort(term);
    if (listener == plat::kInvalidSocket) break;
    LogF(kLogPdj, "[ServiceWirelessSocket]网络无线服务启动...");
    const auto claimed = std::chrono::steady_clock::now();
    g_accepting_term.store(term);
    g_accepting.store(true);
    // The term may have ended before the flag was up, and nobody woke the loop.
    if (!StillServing(term)) WakeNetworkListener();
    RunAcceptLoop(listener, HandleControllerConnection, kControllerAcceptTexts,
                  AcceptWhileServing);
    g_accepting.store(false);
    end = kListenerBroken;
    // A listener that breaks as soon as it is made is made again once a claim interval, and
    // its break is said once for the whole run of them.
    if (std::chrono::steady_clock::now() - claimed < std::chrono::milliseconds(kClaimRetryMs)) {
      if (!PauseWhileServing(term, kClaimRetryMs)) break;
    } else {
      g_broken_logged.store(false);
    }
  }
  plat::SocketCleanup();
  if (term != kNoTerm) LinkThreadEnded();
  return StillServing(term) ? end : kListenerStopped;
}

void WakeNetworkListener() {
  if (!g_accepting.load()) return;
  const plat::Socket s = plat::ConnectLoopback(kControllerPort, kListenerWakeConnectMs);
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
}

}  // namespace dd
