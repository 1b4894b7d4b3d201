// The controller's end of a serial line for system tests. On Linux a pseudo-terminal whose slave
// the driver opens (DEVICEDRIVER_COM<n> names it); under Wine the COM port that the test
// environment links to a pseudo-terminal, whose other end is reached through a loopback bridge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pty_support.h"

namespace system_support {

class SerialPeer {
 public:
  SerialPeer() = default;
  ~SerialPeer();
  SerialPeer(const SerialPeer&) = delete;
  SerialPeer& operator=(const SerialPeer&) = delete;

  // Prepares the line before the library is loaded; gives the port number to configure as
  // ComPort. False when this machine offers no such line (the test then skips).
  bool Open(int* port);
  bool Write(const std::vector<uint8_t>& bytes);
  // Real line timing at `baud` (10 bits a byte) for both directions: the driver's writes to the
  // port are paced from its open on (call this before the library is loaded), and so are the
  // controller's own, each of which arrives once its bytes' time has passed. 0: an instant line.
  void Pace(int baud);
  // Reads until a complete frame (ending FF FF) has arrived or `timeout_ms` passed; returns
  // what arrived.
  std::vector<uint8_t> ReadFrame(unsigned timeout_ms);
  // Everything that arrives within `timeout_ms`.
  std::vector<uint8_t> ReadFor(unsigned timeout_ms);
  // Unplugs the line (Linux: closes the master, the driver then reads a hang-up).
  void HangUp();
  // The device itself goes away (its name too) and comes back under the same name as a new
  // line, as a pulled and re-plugged adapter. False when that cannot be done here.
  bool Unplug();
  bool Plug();
  // The far end stops taking the driver's bytes (output held on the line, as a controller
  // that stopped reading), so that the driver's writes cannot drain; Drain lets them go again.
  // False when that cannot be done here.
  bool Stall();
  bool Drain();

 private:
  int Read(uint8_t* buffer, int size, unsigned timeout_ms);
  std::intptr_t handle_ = -1;  // the bridge's socket (Windows) or the pty's master (POSIX)
  testing_support::Pty pty_;
  std::string link_;  // POSIX: the stable name the port opens
  int held_ = -1;     // POSIX: a descriptor of the slave through which its output is held
  int port_ = 0;
  int baud_ = 0;
};

}  // namespace system_support
