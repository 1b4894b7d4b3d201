#include "wireless/dispatcher.h"

#include <atomic>

#include "core/device_tables.h"
#include "core/log.h"
#include "wireless/answers.h"
#include "wireless/frame.h"
#include "wireless/matching.h"

namespace dd {

namespace {

constexpr uint16_t kCommandByte = 4;

// Opened is shared by every link thread of the group without a lock: two polls of an unopened
// controller may both get the open reply, which is harmless. The atomic access only keeps the
// flag itself well defined. It is set by the open reply's writer once the reply went out.
std::atomic_ref<uint8_t> OpenedOf(WirelessConfig& w) { return std::atomic_ref<uint8_t>(w.Opened); }

}  // namespace

void DispatchFrame(uint8_t group, const uint8_t* frame, Link& link, uint16_t length) {
  WirelessConfig* w = WirelessOf(group);
  // The links hand on only frames of at least the 10-byte minimum and groups 1-4; anything
  // else has no command byte or no queue to answer from.
  if (w == nullptr || frame == nullptr || length < kFrameOverhead) return;

  const uint8_t command = frame[kCommandByte];
  switch (command) {
    case kCmdPoll:
      if (LogAt(2))
        LogF(kLogPdj, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[%d]", group);
      if (OpenedOf(*w).load(std::memory_order_relaxed) != 0) {
        ReturnOperMsg(link, group);
      } else {
        SendOpenReply(link, frame, group);
        if (LogAt(2))
          LogF(kLogPdj, "[tran_proc_wireless]轮询时发送『开通』响应命令，组号[%d]", group);
      }
      break;
    case kCmdOpenRequest:
      if (LogAt(2))
        LogF(kLogPdj, "[tran_proc_wireless]收到无线控制器『开通』命令，组号[%d]", group);
      SendOpenReply(link, frame, group);
      break;
    case kCmdAck:
      if (LogAt(1)) {
        if (frame[0] == kDriverAddress && frame[1] == kDriverAddress)
          LogF(kLogPdj, "[tran_proc_wireless]收到有线通信『通信ACK』命令，组号[%d]", group);
        else
          LogF(kLogPdj, "[tran_proc_wireless]收到无线通信『通信ACK』命令，组号[%d]", group);
      }
      MatchAcknowledgement(frame, length, group);
      ReturnOperMsg(link, group);
      break;
    case kCmdStatusReply:
      if (LogAt(1))
        LogF(kLogPdj, "[tran_proc_wireless]收到无线控制器『状态版本』响应命令，组号[%d]", group);
      MatchStatusReply(frame, length, group);
      ReturnOperMsg(link, group);
      break;
    default:
      LogF(kLogPdj, "[tran_proc_wireless]收到无线控制器『0X%2X』命令，组号[%d]", command, group);
      ReturnOperMsg(link, group);
      break;
  }
}

}  // namespace dd
