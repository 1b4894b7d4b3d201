#include "wireless/answers.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/device_tables.h"
#include "core/log.h"
#include "core/os_reason.h"
#include "wireless/oper_queue.h"
#include "wireless/packets.h"

namespace dd {

namespace {

// Opened is shared by every link thread of the group without a lock; the atomic access only
// keeps the flag itself well defined.
void MarkOpened(uint8_t group) {
  WirelessConfig* w = WirelessOf(group);
  if (w != nullptr) std::atomic_ref<uint8_t>(w->Opened).store(1, std::memory_order_relaxed);
}

// An open reply written in a held turn of the line, for its log line after the turn.
struct OpenReply {
  uint8_t Packet[kPacketBytes];
  uint16_t Length = 0;
  bool Built = false;
};

// Writes the open reply to `address` and, once the line took it whole, counts the group as
// opened: a reply that did not go out leaves the group to be opened by its next poll. A failed
// open reply is not logged and not retried (the network link is marked failed and not written
// again).
void WriteOpenReply(Link& link, uint8_t address, uint8_t group, OpenReply* reply) {
  reply->Built = PackOpenReply(address, reply->Packet, &reply->Length) == 0 && reply->Length > 0;
  if (!reply->Built) return;
  if (LinkWrite(link, reply->Packet, reply->Length) >= 0) MarkOpened(group);
}

void LogOpenReply(const OpenReply& reply) {
  if (!reply.Built || !LogAt(2)) return;
  std::string line = "[KaiTong]发送无线数据包『开通』：";
  AppendHexDump(line, reply.Packet, reply.Length);
  LogF(kLogPdj, "%s", line.c_str());
}

}  // namespace

void SendOpenReply(Link& link, const uint8_t* frame, uint8_t group) {
  uint8_t packet[kPacketBytes];
  uint16_t length = 0;
  if (frame == nullptr || PackOpenReply(frame[1], packet, &length) != 0 || length == 0) {
    ReturnOperMsg(link, group);
    return;
  }
  OpenReply reply;
  {
    // A coalesced open reply is owed by the delivery that waits for the line, which sends it.
    const DeliveryTurn turn(link, group, Delivery::kOpenReply, frame[1]);
    if (!turn.held()) return;
    WriteOpenReply(link, turn.open_address(), group, &reply);
  }
  LogOpenReply(reply);
  plat::SleepMs(kSendPauseMs);
}

void ReturnOperMsg(Link& link, uint8_t group) {
  // Nothing to send: no output at all, and no turn of the line taken.
  if (!HasQueuedEntry(group)) return;

  bool sent = false;
  bool stalled = false;
  int os_error = 0;  // the failed write's system reason
  OpenReply reply;
  TakenEntry taken;
  {
    // The line's turn orders the deliveries of one serial line: they choose and write one
    // after another, so packets leave in the order of the queue. The group's lock is held
    // only while the entry is taken and while its outcome is settled, never across the
    // write, so a line that does not drain holds up no push, removal or match of its group.
    const DeliveryTurn turn(link, group);
    if (!turn.held()) return;
    if (turn.open_reply()) {
      // A frame coalesced into this delivery asked to be opened: that reply is this answer.
      WriteOpenReply(link, turn.open_address(), group, &reply);
    } else {
      if (!TakeForWriting(group, &taken)) return;
      const int written = LinkWrite(link, taken.Data, taken.Count);
      sent = written >= 0;
      stalled = written == kLinkStalled;
      if (!sent) os_error = plat::LastOsError();
      SettleWrite(group, taken.SerialNo,
                  sent ? WriteOutcome::kSent
                       : (stalled ? WriteOutcome::kNotTaken : WriteOutcome::kFailed));
    }
  }
  if (reply.Built) {
    LogOpenReply(reply);
    plat::SleepMs(kSendPauseMs);
    return;
  }

  if (LogAt(2)) {
    char head[256];
    std::snprintf(
        head, sizeof head,
        "[ReturnOperMsg]发送数据包到第[%d]组无线控制器，当前队列长度[%d]，当前队列位置[%d]\n",
        group, taken.QueueLength, taken.Position);
    std::string line = head;
    AppendHexDump(line, taken.Data, static_cast<size_t>(taken.Count));
    LogF(kLogPdj, "%s", line.c_str());
  }
  if (sent) {
    if (LogAt(1)) LogF(kLogPdj, "[ReturnOperMsg]发送结果：成功");
  } else {
    LogF(kLogPdj, "[ReturnOperMsg]发送结果：失败%s", OsReason(os_error).c_str());
  }

  // An entry nobody waits for is removed once its send attempt is over; one whose packet the
  // line did not take is still queued and goes out on a later turn.
  if (!stalled && NobodyWaits(taken.WaitAck)) {
    int32_t state = -1;
    PopupOperCommand(group, taken.SerialNo, &state);
  }
  if (sent) plat::SleepMs(kSendPauseMs);
}

}  // namespace dd
