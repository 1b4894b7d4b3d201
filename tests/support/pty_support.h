// Pseudo-terminals for the serial-link tests: the test holds the master (the controller's end)
// and points a serial port number at the slave. Only POSIX has them; elsewhere OpenPty fails
// and the tests skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Owns its pair: closed (the line hangs up) when it goes out of scope, so a test that stops at
// a failed assertion leaves no descriptor open and no link thread waiting on the line.
struct Pty {
  int master = -1;
  std::string slave_path;

  Pty() = default;
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// Opens a raw pair and leaves a slave descriptor open until the driver opens its own (a
// pseudo-terminal whose slave was never opened reads as hung up). False when unsupported.
bool OpenPty(Pty* pty);
// Writes all bytes to the master. False on failure.
bool PtyWrite(const Pty& pty, const std::vector<uint8_t>& bytes);
// Reads from the master until `count` bytes arrived or `timeout_ms` passed.
std::vector<uint8_t> PtyRead(const Pty& pty, size_t count, int timeout_ms);
// Closes the master (the line hangs up) and the kept slave descriptor.
void ClosePty(Pty* pty);
// Names the device that serial port `port` opens (DEVICEDRIVER_COM<port>).
void NameSerialDevice(int port, const std::string& path);

// Under Wine the serial tests reach a COM port through the bridge of the test environment
// (tests/system/pty_bridge.py): one command ("plug", "unplug", "stall", "drain") to its control
// port; true when it was carried out. False where there is no bridge.
bool SerialBridgeCommand(const char* command);

}  // namespace testing_support
