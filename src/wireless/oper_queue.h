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

// Empties all four queues and creates their locks (configuration load, before any thread).
void ResetQueues();

// Creates the entry's event, gives it the next serial number and state 1 (both written back
// into `entry`) and appends a copy. A full queue is emptied first: dropped entries with a
// waiting handler are signalled, the others' events closed. Returns 0, or -1 for a group
// outside 1-4 or when no event can be created (nothing touched, nothing queued).
int PushOperCommand(uint8_t group, OperCommand* entry);

// What a push has to log, kept so that a caller holding a lock of its own (the TWP rows of a
// fan-out) writes the lines after releasing it.
struct PushNote {
  uint8_t Group = 0;
  int Result = -1;     // PushOperCommand's result
  bool NoEvent = false;  // -1 because no event could be made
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

}  // namespace dd
