// The two answers to a controller's frame: the open reply (SendOpenReply) and the next queued
// packet of the group (ReturnOperMsg), which also settles that queue entry after its send.
#pragma once

#include <cstdint>

#include "wireless/link.h"

namespace dd {

// The calling link thread rests this long after every open reply and after every successful
// send of a queued packet, outside any lock, so the controller gets time to pass it on.
constexpr unsigned kSendPauseMs = 100;

// Sends the open reply addressed to byte 1 of `frame` (the sender), in the line's turn, and
// counts the group as opened once the line took it whole. Coalesced on a busy serial line, it
// is owed by the delivery waiting for the line, which sends it instead of a packet. Takes no
// queue lock.
void SendOpenReply(Link& link, const uint8_t* frame, uint8_t group);

// Sends the oldest queued (State 1) entry of the group, if any, and settles its write (sent,
// queued again when the line took none of it, or failed); removes it when nobody waits for its
// answer and the line took it. Sends at most one packet, or the open reply that a coalesced
// frame left owing in its place.
void ReturnOperMsg(Link& link, uint8_t group);

}  // namespace dd
