/*
 * Accepts controller connections on one TCP port and serves each as a single exchange. The remote
 * address picks the group, one frame is received, unstuffed in place and checked, and the
 * dispatcher gets it without its prefix. Once the group is known, a failed receive or a rejected
 * frame still goes through ReturnOperMsg, so the controller's poll is not wasted. The connection
 * is only borrowed here: the accept loop closes it after the handler returns.
 */
#include "wireless/network_link.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/accept_loop.h"
#include "core/decimal.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "core/request_protocol.h"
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

constexpr AcceptLoopTexts kControllerAcceptTexts = {
    "[ServiceWirelessSocket]接受网络连接失败，稍后重试",
    "[ServiceWirelessSocket]网络无线服务端口失效，服务结束",
    nullptr,
    "[ServiceWirelessSocket]接受网络连接恢复正常，失败次数",
};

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
  // Without a group there is no queue to answer from, so this refusal, unlike the later ones,
  // sends nothing.
  if (group == 0) {
    if (LogAt(1))
      LogF(kLogPdj, "[Proc_Wireless_Socket]网络模块IP(%s)没有在配置文件中设置，不做处理", address);
    return kConnectionRefused;
  }

  Link link{kLinkNetwork, s, false};
  char message[kRecordBytes];
  std::memset(message, 0, sizeof message);
  const int received = RecvFrame(s, message);
  if (received < 0) {
    // Even a failed exchange releases one packet to the controller.
    ReturnOperMsg(link, group);
    LogF(kLogPdj, "[Proc_Wireless_Socket]线程接收无线数据包失败：%d", received);
    return kConnectionNothingReceived;
  }
  // Keeps every later read inside `message`, whatever count was reported.
  const int length = received <= kRecordBytes ? received : kRecordBytes;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(message);
  if (LogAt(2)) {
    char head[128];
    // The length the prefix announced, as the controller meant it.
    std::snprintf(head, sizeof head, "[Proc_Wireless_Socket]接收无线数据包，长度=%d\n",
                  PrefixLength(message) + kPrefixBytes);
    std::string line = head;
    // Dumped before the check, while the bytes are still stuffed as they arrived.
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

int RunNetworkListener(void* /*unused*/) {
  plat::SocketStartup();
  // Controllers connect from elsewhere on the network: every interface.
  const plat::Socket listener = plat::TcpListen(nullptr, kControllerPort, kListenBacklog);
  if (listener == plat::kInvalidSocket) {
    LogF(kLogPdj, "[ServiceWirelessSocket]获取网络无线服务端口失败");
    return kListenerNoPort;
  }
  LogF(kLogPdj, "[ServiceWirelessSocket]网络无线服务启动...");
  // Blocks for the life of the service; coming back means the listening socket is gone.
  RunAcceptLoop(listener, HandleControllerConnection, kControllerAcceptTexts);
  return kListenerBroken;
}

}  // namespace dd
