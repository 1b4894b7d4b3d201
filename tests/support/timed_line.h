// A serial line with a real line's timing for the delivery tests, on either system and without
// a device: the driver's writes to its port take 10/baud s a byte, complete only once their
// bytes have gone out (as a Windows COM port's overlapped write does), and can be stalled for a
// while or for good. Built on the serial layer's pacing (platform/serial_pacer.h).
#pragma once

#include <string>

#include "wireless/link.h"

namespace testing_support {

// How a test line takes its writes.
enum class LineTiming { kInstant, kTimed };
const char* NameOf(LineTiming timing);

class TimedLine {
 public:
  static constexpr int kBaud = 38400;
  // kInstant: a line so fast that a write takes no time, like a pseudo-terminal's.
  TimedLine(int port, LineTiming timing);
  ~TimedLine();
  TimedLine(const TimedLine&) = delete;
  TimedLine& operator=(const TimedLine&) = delete;

  dd::Link link() const { return dd::Link{dd::kLinkSerial, port_, false}; }
  // From now on the line takes no byte (for good: until Resume).
  void Stall();
  void Resume();
  // Everything that went out so far, as hex ("80 21 ...").
  std::string Output();
  // Waits (bounded) until a write is under way, or until `count` bytes went out.
  bool WaitForWrite(int timeout_ms = 5000);
  bool WaitForOutput(size_t count, int timeout_ms = 5000);
  // The time the line takes for `count` bytes, in ms (0 on an instant line).
  int TimeFor(size_t count) const;

 private:
  int port_;
  int baud_;
  std::string output_;  // bytes taken so far
};

}  // namespace testing_support
