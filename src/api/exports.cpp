// The four exported functions. None touches a device: the two that act send one request to
// the request server on 127.0.0.1:2011 (which may live in another process) and turn its
// reply into a result code.
#include "DeviceDriver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/request_client.h"
#include "core/call_causes.h"
#include "core/request_message.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "core/os_reason.h"
#include "driver/request_server.h"

namespace dd {
namespace {

constexpr int kMaxTwpAddress = kTwpCount;  // the exports address TWP screens only
constexpr int kResultFailed = DD_RESULT_FAILED;
constexpr int kResultBadAddress = DD_RESULT_BAD_ADDRESS;
constexpr int kResultNoSockets = DD_RESULT_NO_SOCKETS;
// Nothing may leave an export as an exception; one that would gets this code.
constexpr int kResultInternal = DD_RESULT_NO_SOCKETS;
// A call made right after load gives this process's own server that long to claim its port.
constexpr unsigned kServerAttemptWaitMs = 1000;

constexpr char kTypeTwp = DeviceTypeDigit(kDeviceTypeTwp);

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A log line's text, composed as LogF composes it: in one pass on the stack, where every call's
// line fits unless its caller's texts are long; a longer one is composed again on the heap.
class LineText {
 public:
  explicit LineText(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;
  const char* c_str() const { return big_.empty() ? small_ : big_.c_str(); }

 private:
  char small_[512];
  std::string big_;
};

LineText::LineText(const char* format, ...) {
  small_[0] = '\0';
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = ComposeText(small_, sizeof small_, format, args);
  va_end(args);
  if (needed < 0) {
    small_[0] = '\0';
  } else if (static_cast<size_t>(needed) >= sizeof small_) {
    big_.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(big_.data(), big_.size(), format, again);
    big_.resize(static_cast<size_t>(needed));
  }
  va_end(again);
}

// 0 only for a reply with status "0000" whose result text is exactly "0"; the result text is
// taken from received bytes only.
int MapReply(const char* reply) {
  return ReplySaysShown(reply, ReplyLength(reply)) ? 0 : kResultFailed;
}

struct Messages {
  const char* AddressTooBig;
  const char* SendLine;
  const char* ReadFailed;
  const char* ReceiveLine;
};

constexpr Messages kStatusMessages = {
    kCauseStatusAddressTooBig.Format,
    "[GetDeviceStatus]发送综合屏[%d]查询状态数据包：%s",
    "[GetDeviceStatus]读取设备消息失败",
    "[GetDeviceStatus]接收综合屏[%d]返回状态数据包：%s",
};

constexpr Messages kShowMessages = {
    kCauseShowAddressTooBig.Format,
    "[ShowCallInfo]发送综合屏[%d]操作数据包：%s",
    "[ShowCallInfo]读取设备消息失败",
    "[ShowCallInfo]接收综合屏[%d]操作返回数据包：%s",
};

// The common road of the two request-sending functions once the request is built. The call's
// own line (`call_line`) goes out with the send line: nothing that waits lies between them.
int Exchange(const Messages& m, int iAddr, const LineText& call_line,
             const std::string& request) {
  WriteLogPair(kLogTwp, call_line.c_str(), LineText(m.SendLine, iAddr, request.c_str()).c_str());
  if (plat::SocketStartup() != 0) {
    LogF(kLogPdj, "%s%s", m.ReadFailed, OsReason().c_str());
    return kResultNoSockets;
  }
  WaitForRequestServerAttempt(kServerAttemptWaitMs);
  // One byte more than SendRequest fills, so the reply can be logged as text.
  char reply[kReplyBufferBytes + 1] = {};
  const int sent = SendRequest(request.data(), static_cast<int>(request.size()), reply);
  if (sent != 0) {
    // A connect or a send that failed has the system's reason; a reply that did not come has
    // none of its own.
    const bool system_failure = sent == DD_RESULT_NO_CONNECTION || sent == DD_RESULT_SEND_FAILED;
    LogF(kLogPdj, "%s%s", m.ReadFailed, OsReason(system_failure ? plat::LastOsError() : 0).c_str());
    return sent;
  }
  LogF(kLogTwp, m.ReceiveLine, iAddr, reply);
  return MapReply(reply);
}

}  // namespace
}  // namespace dd

// The exports are C functions at global scope, as the public header declares them.
using namespace dd;

extern "C" DD_EXPORT int DD_CALL OpenDevice(int iPort, int /*unused*/) {
  try {
    LogF(kLogTwp, "[OpenDevice]iPort=[%d]", iPort);
    return 0;
  } catch (...) {
    return kResultInternal;
  }
}

extern "C" DD_EXPORT int DD_CALL CloseDevice(int /*unused*/) {
  try {
    LogF(kLogTwp, "[CloseDevice]关闭串口");
    return 0;
  } catch (...) {
    return kResultInternal;
  }
}

extern "C" DD_EXPORT int DD_CALL GetDeviceStatus(int iAddr, int /*unused*/) {
  try {
    const LineText call_line("[GetDeviceStatus]iAddr=[%d]", iAddr);
    if (iAddr > kMaxTwpAddress) {
      WriteLogPair(kLogTwp, call_line.c_str(),
                   LineText(kStatusMessages.AddressTooBig, iAddr, kMaxTwpAddress).c_str());
      return kResultBadAddress;
    }
    char address[16];
    std::snprintf(address, sizeof address, "%d", iAddr);
    const std::string request = EncodeStatusRequest(kTypeTwp, address);
    return Exchange(kStatusMessages, iAddr, call_line, request);
  } catch (...) {
    return kResultInternal;
  }
}

extern "C" DD_EXPORT int DD_CALL ShowCallInfo(int iAddr, const char* pNumber, const char* ppWinId,
                                              const char* pStyle, int /*unused*/) {
  try {
    pNumber = TextOrEmpty(pNumber);
    ppWinId = TextOrEmpty(ppWinId);
    pStyle = TextOrEmpty(pStyle);
    const LineText call_line("[ShowCallInfo]iAddr=[%d]，pNumber=[%s]，ppWinId=[%s]，pStyle=[%s]",
                             iAddr, pNumber, ppWinId, pStyle);
    if (iAddr > kMaxTwpAddress) {
      WriteLogPair(kLogTwp, call_line.c_str(),
                   LineText(kShowMessages.AddressTooBig, iAddr, kMaxTwpAddress).c_str());
      return kResultBadAddress;
    }
    char address[16];
    std::snprintf(address, sizeof address, "%d", iAddr);
    const std::string request = EncodeShowCallRequest(kTypeTwp, address, pNumber, ppWinId, pStyle);
    return Exchange(kShowMessages, iAddr, call_line, request);
  } catch (...) {
    return kResultInternal;
  }
}
