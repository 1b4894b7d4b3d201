// Controller frames as a controller sends them, for the tests and the benchmarks: built here from
// the driver's own checksum and stuffing, with no test framework, so that both can use them.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

// An unstuffed frame with header, payload, checksum and FF FF, as a controller sends it.
std::vector<uint8_t> MakeFrame(uint8_t destination, uint8_t source, uint8_t command,
                               const std::vector<uint8_t>& payload);
// The frame stuffed for the wire (checksum over the unstuffed bytes).
std::vector<uint8_t> Stuff(const std::vector<uint8_t>& frame);

}  // namespace testing_support
