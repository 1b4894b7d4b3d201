#include "wireless/answers.h"

#include <cstdio>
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
  // The result is not looked at: a failed open reply is neither logged nor retried, and the
  // network write has already closed the connection.
  LinkWrite(link, packet, length);
  if (LogAt(2)) {
    std::string line = "[KaiTong]发送无线数据包『开通』：";
    AppendHexDump(line, packet, length);
    LogF(kLogPdj, "%s", line.c_str());
  }
  plat::SleepMs(kSendPauseMs);
}

void ReturnOperMsg(Link& link, uint8_t group) {
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr) return;

  bool sent = false;
  int32_t wait_ack = 0;
  uint32_t serial = 0;
  {
    // Held from the choice of the entry through the write, so two link threads never send
    // the same entry.
    std::lock_guard<plat::Lock> guard(queue->Lock);
    int chosen = -1;
    const int length = queue->Length <= kQueueSlots ? queue->Length : kQueueSlots;
    for (int i = 0; i < length; ++i) {
      if (queue->Slots[i].State == kStateQueued) {
        chosen = i;
        break;
      }
    }
    if (chosen < 0) return;

    OperCommand& entry = queue->Slots[chosen];
    entry.State = kStateSent;
    const int count = entry.DataLen <= kOperDataBytes ? entry.DataLen : kOperDataBytes;
    sent = LinkWrite(link, entry.Data, count) >= 0;

    if (LogAt(2)) {
      char head[256];
      std::snprintf(
          head, sizeof head,
          "[ReturnOperMsg]发送数据包到第[%d]组无线控制器，当前队列长度[%d]，当前队列位置[%d]\n",
          group, queue->Length, chosen);
      std::string line = head;
      AppendHexDump(line, entry.Data, static_cast<size_t>(count));
      LogF(kLogPdj, "%s", line.c_str());
    }
    if (sent) {
      if (LogAt(1)) LogF(kLogPdj, "[ReturnOperMsg]发送结果：成功");
    } else {
      LogF(kLogPdj, "[ReturnOperMsg]发送结果：失败");
      entry.State = kStateSendFailed;
      // The waiting handler wakes at once instead of at the end of its wait.
      if (entry.WaitAck == kHandlerWaits) plat::EventSignal(entry.Event);
    }
    wait_ack = entry.WaitAck;
    serial = entry.SerialNo;
  }

  // Only an entry marked 1 has a handler waiting for it; every other value means nobody will
  // ever remove it, so the link does it now.
  if (wait_ack != 1) {
    int32_t state = -1;
    PopupOperCommand(group, serial, &state);
  }
  if (sent) plat::SleepMs(kSendPauseMs);
}

}  // namespace dd
