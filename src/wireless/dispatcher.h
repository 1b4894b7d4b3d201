// The frame dispatcher: every complete, unstuffed frame from a controller is answered here by
// its command byte, and each group's controller is sent the open reply once.
#pragma once

#include <cstdint>

#include "wireless/link.h"

namespace dd {

// `frame`: unstuffed, byte 0 through the FF FF terminator, `length` bytes.
void DispatchFrame(uint8_t group, const uint8_t* frame, Link& link, uint16_t length);

}  // namespace dd
