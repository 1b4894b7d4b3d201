// A simulated wireless controller for system tests: builds controller frames and exchanges
// them with the driver over TCP port 9002 (one frame per connection).
#pragma once

#include <cstdint>
#include <vector>

namespace system_support {

// A frame as a controller sends it: header (destination, source, 01 01, command, length),
// payload, XOR checksum, stuffed, then FF FF.
std::vector<uint8_t> ControllerFrame(uint8_t destination, uint8_t source, uint8_t command,
                                     const std::vector<uint8_t>& payload = {});

// Connects to 127.0.0.1:9002, sends the 4-digit prefix and `frame`, and reads what the driver
// writes back until it closes the connection (at most `timeout_ms`). `connected` tells whether
// the connection was made at all.
std::vector<uint8_t> TcpExchange(const std::vector<uint8_t>& frame, unsigned timeout_ms,
                                 bool* connected = nullptr);

// Polls (command 0x01 from controller address `source`) until the driver answers with
// something or `timeout_ms` runs out; returns the answer.
std::vector<uint8_t> PollUntilAnswer(uint8_t source, unsigned timeout_ms);

}  // namespace system_support
