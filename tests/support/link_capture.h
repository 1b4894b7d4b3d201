// Helpers for the controller-link tests: a recording network link over a loopback pair whose
// other end the test reads, queue set-up, the text of the day's log files and wire frames.
#pragma once

#include "frames.h"
#include "test_support.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/device_tables.h"
#include "wireless/link.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace testing_support {

struct Captured {
  std::vector<uint8_t> bytes;  // everything the call wrote, in order
  bool failed = false;         // the call marked the link failed (Link.Failed)
  bool left_open = false;      // the link's socket was still open when the call returned
};

// Starts the socket library once for the test process (Windows needs it before any socket).
void StartSockets();

// Runs `call` with a network Link over a fresh loopback pair and returns what it wrote. With
// `failing`, the link's sending direction is shut first, so every send on it fails.
Captured Capture(const std::function<void(Link&)>& call, bool failing = false);

// A network link whose peer takes no byte: its loopback buffers are filled first, so every
// write on the link waits, as on a line that does not drain, until Release closes the peer and
// the waiting writes fail.
class StalledLink {
 public:
  StalledLink();
  ~StalledLink();
  StalledLink(const StalledLink&) = delete;
  StalledLink& operator=(const StalledLink&) = delete;
  bool ok() const { return ok_; }
  Link& link() { return link_; }
  void Release();

 private:
  std::intptr_t pair_[2] = {-1, -1};
  Link link_{};
  bool ok_ = false;
  bool released_ = false;
};

// Whether `s` is still an open socket: a connection body leaves its socket to the accept loop,
// which closes it once.
bool StillOpen(std::intptr_t s);

// Reads from `s` until the peer closes (or `limit_ms` passes without data).
std::vector<uint8_t> ReadUntilClosed(std::intptr_t s, int limit_ms = 5000);

// Pushes an entry for `group` carrying `packet` as its data; returns its serial number.
uint32_t Queue(uint8_t group, const std::vector<uint8_t>& packet, int32_t wait_ack = 0,
               uint8_t bus_address = 0xC1, uint8_t device_index = 1, uint8_t device_type = 2,
               uint8_t command = 0x05);
// The queue entry at `position` of `group`.
OperCommand& Slot(uint8_t group, int position);
int QueueLength(uint8_t group);
// DrainQueues (test_support.h), then ResetTables(folder).
void FreshTables(const std::string& folder);

// All text of the log files written so far under `folder`'s Log folder, line ends as LF.
std::string LogText(const std::string& folder);

}  // namespace testing_support
