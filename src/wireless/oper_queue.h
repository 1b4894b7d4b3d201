// The per-group operation queues: entries wait here until their controller polls, and their
// handler waits on the entry's event for the answer.
//
// Error convention of the wireless layer: builders and queue operations return int, 0 for
// success and -1 when nothing was built or queued (the reason is logged where it arises); the
// answers, matching and the dispatcher cannot fail towards their caller and return nothing; a
// thread body returns a named enumeration that says how it ended (nobody reads it).
#pragma once

#include <cstdint>

#include "core/device_tables.h"

namespace dd {

// Entry states. An entry goes 1 → 3 when a delivery takes it, 3 → 2 once its packet went out
// (or back to 1 when the line took none of it, or 0xFA when the write failed), 2 → 0 when its
// answer comes. Only a sent entry (2) is matched: an answer that comes while the packet is being
// written is not its answer.
constexpr uint8_t kStateAnswered = 0;
constexpr uint8_t kStateQueued = 1;
constexpr uint8_t kStateSent = 2;
constexpr uint8_t kStateWriting = 3;
constexpr uint8_t kStateSendFailed = 0xFA;

// OperCommand.WaitAck: the handler waits for this entry's answer. Any other value: nobody
// waits, so the link removes the entry after its send.
constexpr int32_t kHandlerWaits = 1;
inline bool NobodyWaits(int32_t wait_ack) { return wait_ack != kHandlerWaits; }

// Empties all four queues and creates their locks (configuration load, before any thread).
void ResetQueues();

// Gives the entry the next serial number, state 1 and, when its handler waits (WaitAck
// kHandlerWaits), an event of its own (all three written back into `entry`; an entry nobody
// waits for has none) and appends a copy. A full queue is emptied first: dropped entries with a
// waiting handler are signalled. Returns 0, or -1 for a group outside 1-4 or when a waiting
// entry's event cannot be created (nothing touched, nothing queued).
int PushOperCommand(uint8_t group, OperCommand* entry);

// What a push has to log, kept so that a caller holding a lock of its own (the TWP rows of a
// fan-out) writes the lines after releasing it.
struct PushNote {
  uint8_t Group = 0;
  int Result = -1;     // PushOperCommand's result
  bool NoEvent = false;  // -1 because no event could be made
  int OsError = 0;       // and the system's reason for that
  int Dropped = 0;     // entries a full queue dropped first
  int Length = 0;      // queue length after the push
  uint32_t SerialNo = 0;
};
// PushOperCommand without its log lines: they are described in `*note`, for LogPush.
int QueueOperCommand(uint8_t group, OperCommand* entry, PushNote* note);
void LogPush(const PushNote& note);

// What PopupOperCommand found.
enum PopupResult : int {
  kPopupNotFound = 0,  // no such entry: nothing changes and `*state` keeps its value
  kPopupRemoved = 1,   // the queued entry was removed
  kPopupDropped = 2,   // a full queue had dropped it; its State then is reported
};

// Removes the entry with `serial`, closes its event and reports its State in `*state`. An
// entry that a full queue dropped while its handler waited is found once more, with the
// State it had when dropped, so that the handler learns whether it had been answered.
int PopupOperCommand(uint8_t group, uint32_t serial, int32_t* state);

// --- Deliveries: the link takes an entry, writes it outside the lock and settles the write.

// Whether the group has an entry waiting to be sent (state 1).
bool HasQueuedEntry(uint8_t group);

// The entry taken for a write, copied out of the queue so that the write needs no lock.
struct TakenEntry {
  uint32_t SerialNo;
  int32_t WaitAck;
  int Position;     // in the queue when taken
  int QueueLength;  // when taken
  int Count;
  uint8_t Data[kOperDataBytes];
};
// Takes the oldest queued entry and marks it being written (3), so that no other delivery
// sends it and no answer settles it before it went out. False when none is queued.
bool TakeForWriting(uint8_t group, TakenEntry* out);

// How the write of a taken entry ended.
enum class WriteOutcome {
  kSent,      // every byte went out: the entry is sent (2) and awaits its answer
  kNotTaken,  // the line took not one byte: queued again (1), in its place, sent on a later turn
  kFailed,    // cut short or refused: failed (0xFA), its waiting handler woken
};
// Settles the write of entry `serial`, if it is still there and being written (its handler
// may have given up and removed it meanwhile).
void SettleWrite(uint8_t group, uint32_t serial, WriteOutcome outcome);

// --- Answers from the screens.

// Which sent entry an answer is for: the screen's bus address and table index and, for a status
// reply, the status query's device type.
struct AnswerKey {
  uint8_t BusAddress;
  uint8_t DeviceIndex;
  bool Status;  // only a status query (command 0x1A) of DeviceType takes it
  uint8_t DeviceType;
};
// Which entry an answer settled; Position -1 for none.
struct AnswerSettled {
  int Position = -1;
  uint32_t SerialNo = 0;
};
// Stores the answer (its first kOperDataBytes bytes) in the first sent entry with that key,
// marks it answered and wakes its handler.
AnswerSettled SettleAnswer(uint8_t group, const AnswerKey& key, const uint8_t* frame,
                           uint16_t length);

}  // namespace dd
