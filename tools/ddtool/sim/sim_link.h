// The simulated controller's end of a link to the driver: TCP (one new connection per frame,
// the 4-digit length prefix first), a serial device, or a pseudo-terminal that the tool opens
// itself. The only part of the simulator that knows the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ddtool {

class SimLink {
 public:
  virtual ~SimLink() = default;
  // Sends one frame and collects the frames that arrive in answer within `wait_ms`. False
  // (with `error`) when the frame could not be sent at all.
  virtual bool Exchange(const std::vector<uint8_t>& frame, unsigned wait_ms,
                        std::vector<std::vector<uint8_t>>* answers, std::string* error) = 0;
  // "tcp 127.0.0.1:9002", "serial /dev/ttyUSB0", "pty /dev/pts/5".
  virtual std::string Describe() const = 0;
  // A byte line: its own writes take a real line's time at `baud` (10 bits a byte), each frame
  // leaving over its transmission time; 0 writes at once. A TCP link ignores it.
  virtual void Pace(unsigned baud) { (void)baud; }
};

// A link that connects to host:port afresh for every frame. Never fails to construct.
std::unique_ptr<SimLink> OpenTcpLink(const std::string& host, uint16_t port);
// Opens a serial device raw at 38400 8N1 (Linux: a device path; Windows: COMn or \\.\COMn).
// nullptr (with `error`) when it cannot be opened.
std::unique_ptr<SimLink> OpenSerialLink(const std::string& device, std::string* error);
// Opens a pseudo-terminal, both ends raw; `slave_path` gets the device the driver should open.
// nullptr (with `error`) where the system has none.
std::unique_ptr<SimLink> OpenPtyLink(std::string* slave_path, std::string* error);

}  // namespace ddtool
