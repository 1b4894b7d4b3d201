#include "wireless/answers.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/device_tables.h"
#include "core/log.h"
#include "wireless/oper_queue.h"
#include "wireless/packets.h"

namespace dd {

void SendOpenReply(Link& link, const uint8_t* frame, uint8_t group) {
  uint8_t packet[kPacketBytes];
  uint16_t length = 0;
  if (frame == nullptr || PackOpenReply(frame[1], packet, &length) != 0 || length == 0) {
    ReturnOperMsg(link, group);
    return;
  }
  {
    const DeliveryTurn turn(link, group);
    if (!turn.held()) return;  // a delivery waiting for the line answers the controller
    // The result is not looked at: a failed open reply is neither logged nor retried, and the
    // network link is marked failed and not written again.
    LinkWrite(link, packet, length);
  }
  if (LogAt(2)) {
    std::string line = "[KaiTong]发送无线数据包『开通』：";
    AppendHexDump(line, packet, length);
    LogF(kLogPdj, "%s", line.c_str());
  }
  plat::SleepMs(kSendPauseMs);
}

namespace {

// The entry chosen for a send, copied out of the queue so that the write needs no lock.
struct Chosen {
  uint32_t SerialNo;
  int32_t WaitAck;
  int Position;     // in the queue when chosen
  int QueueLength;  // when chosen
  int Count;
  uint8_t Data[kOperDataBytes];
};

bool HasQueued(OperQueue& queue) {
  std::lock_guard<plat::Lock> guard(queue.Lock);
  const int length = queue.Length <= kQueueSlots ? queue.Length : kQueueSlots;
  for (int i = 0; i < length; ++i) {
    if (queue.Slots[i].State == kStateQueued) return true;
  }
  return false;
}

// Takes the oldest queued entry and marks it sent, so that no other delivery sends it too.
bool Choose(OperQueue& queue, Chosen* out) {
  std::lock_guard<plat::Lock> guard(queue.Lock);
  const int length = queue.Length <= kQueueSlots ? queue.Length : kQueueSlots;
  for (int i = 0; i < length; ++i) {
    OperCommand& entry = queue.Slots[i];
    if (entry.State != kStateQueued) continue;
    entry.State = kStateSent;
    out->SerialNo = entry.SerialNo;
    out->WaitAck = entry.WaitAck;
    out->Position = i;
    out->QueueLength = queue.Length;
    out->Count = entry.DataLen <= kOperDataBytes ? entry.DataLen : kOperDataBytes;
    std::memcpy(out->Data, entry.Data, static_cast<size_t>(out->Count));
    return true;
  }
  return false;
}

// Settles a send that did not succeed, if the entry is still there and still counts as sent
// (its handler may have given up and removed it meanwhile, or an answer may have come after
// all). A line that took not one byte of the packet did not send it: the entry is queued again,
// in its place, and goes out once the line drains or comes back, before the entries behind it.
// Otherwise the send failed: the entry is marked so and its waiting handler wakes at once
// instead of at the end of its wait.
void SettleUnsent(OperQueue& queue, uint32_t serial, bool nothing_went_out) {
  std::lock_guard<plat::Lock> guard(queue.Lock);
  const int length = queue.Length <= kQueueSlots ? queue.Length : kQueueSlots;
  for (int i = 0; i < length; ++i) {
    OperCommand& entry = queue.Slots[i];
    if (entry.SerialNo != serial) continue;
    if (entry.State != kStateSent) return;
    if (nothing_went_out) {
      entry.State = kStateQueued;
    } else {
      entry.State = kStateSendFailed;
      if (entry.WaitAck == kHandlerWaits) plat::EventSignal(entry.Event);
    }
    return;
  }
}

}  // namespace

void ReturnOperMsg(Link& link, uint8_t group) {
  OperQueue* queue = QueueOf(group);
  // Nothing to send: no output at all, and no turn of the line taken.
  if (queue == nullptr || !HasQueued(*queue)) return;

  bool sent = false;
  bool stalled = false;
  Chosen chosen;
  {
    // The line's turn orders the deliveries of one serial line: they choose and write one
    // after another, so packets leave in the order of the queue. The group's lock is held
    // only while the entry is chosen and while its outcome is settled, never across the
    // write, so a line that does not drain holds up no push, removal or match of its group.
    const DeliveryTurn turn(link, group);
    if (!turn.held()) return;
    if (!Choose(*queue, &chosen)) return;
    const int written = LinkWrite(link, chosen.Data, chosen.Count);
    sent = written >= 0;
    stalled = written == kLinkStalled;
    if (!sent) SettleUnsent(*queue, chosen.SerialNo, stalled);
  }

  if (LogAt(2)) {
    char head[256];
    std::snprintf(
        head, sizeof head,
        "[ReturnOperMsg]发送数据包到第[%d]组无线控制器，当前队列长度[%d]，当前队列位置[%d]\n",
        group, chosen.QueueLength, chosen.Position);
    std::string line = head;
    AppendHexDump(line, chosen.Data, static_cast<size_t>(chosen.Count));
    LogF(kLogPdj, "%s", line.c_str());
  }
  if (sent) {
    if (LogAt(1)) LogF(kLogPdj, "[ReturnOperMsg]发送结果：成功");
  } else {
    LogF(kLogPdj, "[ReturnOperMsg]发送结果：失败");
  }

  // Only an entry marked 1 has a handler waiting for it; every other value means nobody will
  // ever remove it, so the link does it now. An entry whose packet the line did not take is
  // still queued.
  if (!stalled && chosen.WaitAck != 1) {
    int32_t state = -1;
    PopupOperCommand(group, chosen.SerialNo, &state);
  }
  if (sent) plat::SleepMs(kSendPauseMs);
}

}  // namespace dd
