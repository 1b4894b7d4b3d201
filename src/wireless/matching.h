// Reply matching: an acknowledgement or a status reply from a screen settles the sent queue
// entry that waits for it and wakes its handler. Matching sends nothing: the dispatcher then
// releases the next packet for every answer, whether it settled an entry or not.
#pragma once

#include <cstdint>

namespace dd {

// Table index (1-31) of the first line screen with this GroupNo and NoInGroup; 0 for none.
uint8_t FindLineScreen(uint8_t number, uint8_t group);
// Table index (1-12) of the first TWP screen with this GroupNo and NoInGroup; 0 for none.
uint8_t FindTwpScreen(uint8_t number, uint8_t group);

// `frame` is the unstuffed reply, `length` bytes through the terminator.
void MatchAcknowledgement(const uint8_t* frame, uint16_t length, uint8_t group);
void MatchStatusReply(const uint8_t* frame, uint16_t length, uint8_t group);

}  // namespace dd
