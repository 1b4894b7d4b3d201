// The per-group operation queues: entries wait here until their controller polls, and their
// handler waits on the entry's event for the answer.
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

// Removes the entry with `serial`, closes its event and reports its State in `*state`; with no
// such entry nothing changes and `*state` keeps its value.
void PopupOperCommand(uint8_t group, uint32_t serial, int32_t* state);

}  // namespace dd
