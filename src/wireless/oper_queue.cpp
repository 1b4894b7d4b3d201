#include "wireless/oper_queue.h"

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/os_reason.h"
#include "wireless/frame.h"

namespace dd {

namespace {

// What a waiting handler learns about its entry after a full queue dropped it: the State the
// entry had then (an entry already answered counts as shown) and its event, which the handler
// still waits on. Only the last drop of a group is kept; a handler that comes later than the
// next drop finds nothing and closes its event itself.
struct DroppedEntry {
  uint32_t SerialNo;
  uint8_t State;
  plat::Event Event;
};

struct DroppedList {
  int Count;
  DroppedEntry Entries[kQueueSlots];
};

DroppedList dropped_lists[kGroupCount];  // index group - 1, guarded by that queue's lock

// The entries in use, with the queue's lock held: the stored length, never past the slots.
int Used(const OperQueue& queue) {
  return queue.Length <= kQueueSlots ? queue.Length : kQueueSlots;
}

// Position of the entry with `serial`, with the queue's lock held; -1 for none.
int Find(const OperQueue& queue, uint32_t serial) {
  const int length = Used(queue);
  for (int i = 0; i < length; ++i) {
    if (queue.Slots[i].SerialNo == serial) return i;
  }
  return -1;
}

// Gives the event of an entry dropped from a full queue its last use. A waiting handler owns
// its event: it is woken and collects the entry's last State with PopupOperCommand, which
// closes the event. Any other entry has no event (nobody waits on it); should one have, it is
// closed here.
void ReleaseDropped(OperCommand& entry, DroppedList& list) {
  if (entry.Event == nullptr) return;
  if (entry.WaitAck == kHandlerWaits) {
    list.Entries[list.Count++] = DroppedEntry{entry.SerialNo, entry.State, entry.Event};
    plat::EventSignal(entry.Event);
  } else {
    plat::EventClose(entry.Event);
  }
  entry.Event = nullptr;
}

// Takes the dropped entry with `serial` out of the list; false when there is none.
bool TakeDropped(DroppedList& list, uint32_t serial, DroppedEntry* out) {
  for (int i = 0; i < list.Count; ++i) {
    if (list.Entries[i].SerialNo != serial) continue;
    *out = list.Entries[i];
    list.Entries[i] = list.Entries[--list.Count];
    return true;
  }
  return false;
}

}  // namespace

void ResetQueues() {
  for (int group = 1; group <= kGroupCount; ++group) {
    OperQueue* queue = QueueOf(group);
    // Runs before any driver thread, so nobody waits on a leftover entry's event.
    for (int i = 0; i < Used(*queue); ++i) {
      if (queue->Slots[i].Event != nullptr) plat::EventClose(queue->Slots[i].Event);
    }
    DroppedList& list = dropped_lists[group - 1];
    for (int i = 0; i < list.Count; ++i) plat::EventClose(list.Entries[i].Event);
    list.Count = 0;
    queue->Length = 0;
    queue->SerialCounter = 0;
    std::memset(static_cast<void*>(queue->Slots), 0, sizeof queue->Slots);
    queue->Lock.Init();
  }
}

int QueueOperCommand(uint8_t group, OperCommand* entry, PushNote* note) {
  *note = PushNote{};
  note->Group = group;
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr || entry == nullptr) return -1;
  // Only a handler that waits needs an event. An entry nobody waits for may sit in its queue
  // for as long as its controller is away (up to a full queue of them), and an event of its
  // own would be a handle held all that time for nothing. Made before the lock is taken: the
  // lock is held only for the queue itself.
  plat::Event event = nullptr;
  if (entry->WaitAck == kHandlerWaits) {
    event = plat::EventCreate();
    if (event == nullptr) {
      note->NoEvent = true;
      note->OsError = plat::LastOsError();
      return -1;
    }
  }
  entry->Event = event;

  std::lock_guard<plat::Lock> guard(queue->Lock);
  ++queue->SerialCounter;
  if (queue->SerialCounter == 0) queue->SerialCounter = 1;  // 0 never names an entry

  if (queue->Length >= kQueueSlots) {
    // The controller has stopped taking packets: the waiting entries are dropped at once so
    // that new calls are served again.
    note->Dropped = Used(*queue);
    DroppedList& list = dropped_lists[group - 1];
    // Handlers of the previous drop that have not collected their entries yet close their
    // own events.
    list.Count = 0;
    for (int i = 0; i < note->Dropped; ++i) ReleaseDropped(queue->Slots[i], list);
    queue->Length = 0;
  }

  entry->SerialNo = queue->SerialCounter;
  entry->State = kStateQueued;
  queue->Slots[queue->Length] = *entry;
  ++queue->Length;
  note->Length = queue->Length;
  note->SerialNo = entry->SerialNo;
  note->Result = 0;
  return 0;
}

void LogPush(const PushNote& note) {
  if (note.Result != 0) {
    if (note.NoEvent) {
      LogF(kLogPdj, "[PushOperCommand]创建事件失败，设备操作命令不进入第[%d]组队列%s", note.Group,
           OsReason(note.OsError).c_str());
    } else {
      LogF(kLogPdj, "[PushOperCommand]设备操作命令的组号[%d]不合法，不进入队列", note.Group);
    }
    return;
  }
  if (note.Dropped > 0) {
    LogF(kLogPdj, "[PushOperCommand]第[%d]组队列已满，丢弃[%d]个设备操作命令", note.Group,
         note.Dropped);
  }
  if (LogAt(1)) {
    LogF(kLogPdj, "[PushOperCommand]设备操作命令进入第[%d]组队列，队列长度[%d]，队列流水号[%d]",
         note.Group, note.Length, static_cast<int>(note.SerialNo));
  }
}

int PushOperCommand(uint8_t group, OperCommand* entry) {
  PushNote note;
  const int result = QueueOperCommand(group, entry, &note);
  LogPush(note);
  return result;
}

int PopupOperCommand(uint8_t group, uint32_t serial, int32_t* state) {
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr) {
    LogF(kLogPdj, "[PopupOperCommand]组号[%d]不合法，没有这个设备操作队列", group);
    return kPopupNotFound;
  }
  int length = 0;
  int position = 0;
  int found_state = 0;
  {
    std::lock_guard<plat::Lock> guard(queue->Lock);
    length = Used(*queue);
    position = Find(*queue, serial);
    if (position < 0) {
      DroppedEntry gone{};
      if (!TakeDropped(dropped_lists[group - 1], serial, &gone)) return kPopupNotFound;
      if (state != nullptr) *state = gone.State;
      plat::EventClose(gone.Event);
      return kPopupDropped;
    }

    OperCommand& entry = queue->Slots[position];
    found_state = entry.State;
    if (state != nullptr) *state = entry.State;
    if (entry.Event != nullptr) plat::EventClose(entry.Event);
    // Entries behind keep their order; the queue is small and moves are cheap next to a send.
    std::memmove(static_cast<void*>(&queue->Slots[position]), &queue->Slots[position + 1],
                 sizeof(OperCommand) * static_cast<size_t>(length - position - 1));
    queue->Length = static_cast<uint16_t>(length - 1);
    std::memset(static_cast<void*>(&queue->Slots[length - 1]), 0, sizeof(OperCommand));
  }
  if (LogAt(1)) {
    LogF(kLogPdj,
         "[PopupOperCommand]弹出设备操作队列，组号[%d]，队列流水号[%d]，队列长度[%d]，"
         "队列当前位置[%d]，处理状态[%d]",
         group, static_cast<int>(serial), length, position, found_state);
  }
  return kPopupRemoved;
}

bool HasQueuedEntry(uint8_t group) {
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr) return false;
  std::lock_guard<plat::Lock> guard(queue->Lock);
  const int length = Used(*queue);
  for (int i = 0; i < length; ++i) {
    if (queue->Slots[i].State == kStateQueued) return true;
  }
  return false;
}

bool TakeForWriting(uint8_t group, TakenEntry* out) {
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr || out == nullptr) return false;
  std::lock_guard<plat::Lock> guard(queue->Lock);
  const int length = Used(*queue);
  for (int i = 0; i < length; ++i) {
    OperCommand& entry = queue->Slots[i];
    if (entry.State != kStateQueued) continue;
    entry.State = kStateWriting;
    out->SerialNo = entry.SerialNo;
    out->WaitAck = entry.WaitAck;
    out->Position = i;
    out->QueueLength = length;
    out->Count = entry.DataLen <= kOperDataBytes ? entry.DataLen : kOperDataBytes;
    std::memcpy(out->Data, entry.Data, static_cast<size_t>(out->Count));
    return true;
  }
  return false;
}

void SettleWrite(uint8_t group, uint32_t serial, WriteOutcome outcome) {
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr) return;
  std::lock_guard<plat::Lock> guard(queue->Lock);
  const int i = Find(*queue, serial);
  if (i < 0) return;
  OperCommand& entry = queue->Slots[i];
  if (entry.State != kStateWriting) return;
  switch (outcome) {
    case WriteOutcome::kSent:
      entry.State = kStateSent;
      break;
    case WriteOutcome::kNotTaken:
      entry.State = kStateQueued;
      break;
    case WriteOutcome::kFailed:
      entry.State = kStateSendFailed;
      if (!NobodyWaits(entry.WaitAck)) plat::EventSignal(entry.Event);
      break;
  }
}

AnswerSettled SettleAnswer(uint8_t group, const AnswerKey& key, const uint8_t* frame,
                           uint16_t length) {
  OperQueue* queue = QueueOf(group);
  if (queue == nullptr || frame == nullptr) return {};
  std::lock_guard<plat::Lock> guard(queue->Lock);
  const int used = Used(*queue);
  for (int i = 0; i < used; ++i) {
    OperCommand& e = queue->Slots[i];
    if (e.State != kStateSent || e.BusAddress != key.BusAddress || e.DeviceIndex != key.DeviceIndex)
      continue;
    if (key.Status && (e.DeviceType != key.DeviceType || e.Command != kCmdStatusQuery)) continue;
    const size_t kept = length <= kOperDataBytes ? length : kOperDataBytes;
    std::memset(e.Data, 0, sizeof e.Data);
    std::memcpy(e.Data, frame, kept);
    e.DataLen = static_cast<uint16_t>(kept);
    e.State = kStateAnswered;
    plat::EventSignal(e.Event);
    return {i, e.SerialNo};
  }
  return {};
}

}  // namespace dd
