/*
 * Drives the serial pacing layer for one port: the constructor switches pacing on at a real or
 * near-instant rate, and the destructor switches it off after a bounded wait for open writes.
 */
#include "timed_line.h"

#include <vector>

#include "platform/platform.h"
#include "platform/serial_pacer.h"
#include "test_support.h"

namespace testing_support {

namespace {
constexpr int kInstantBaud = 1000000000;  // a 536-byte frame in 5 µs
}

const char* NameOf(LineTiming timing) {
  return timing == LineTiming::kTimed ? "Timed" : "Instant";
}

TimedLine::TimedLine(int port, LineTiming timing)
    : port_(port), baud_(timing == LineTiming::kTimed ? kBaud : kInstantBaud) {
  plat::SetSerialPacing(port_, baud_, true);
}

TimedLine::~TimedLine() {
  // A write on a line stalled for good could not end, so the line resumes first; the wait below is
  // bounded at 600 x 10 ms, about six seconds.
  Resume();
  // A write still under way (a test stopped by a failed assertion) ends before pacing goes.
  for (int i = 0; i < 600 && plat::SerialWritesUnderWay(port_) > 0; ++i) plat::SleepMs(10);
  plat::SetSerialPacing(port_, 0);
}

void TimedLine::Stall() { plat::StallSerialLine(port_, plat::kStallForGood); }
void TimedLine::Resume() { plat::ResumeSerialLine(port_); }

std::string TimedLine::Output() {
  // Bytes taken here and in WaitForOutput gather in output_, so a wait hides nothing from a later
  // call.
  output_ += plat::TakeSerialOutput(port_);
  return HexOf(std::vector<uint8_t>(output_.begin(), output_.end()));
}

bool TimedLine::WaitForWrite(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 2) {
    if (plat::SerialWritesUnderWay(port_) > 0) return true;
    plat::SleepMs(2);
  }
  return false;
}

bool TimedLine::WaitForOutput(size_t count, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    output_ += plat::TakeSerialOutput(port_);
    if (output_.size() >= count) return true;
    plat::SleepMs(5);
  }
  return false;
}

int TimedLine::TimeFor(size_t count) const {
  // Ten bits a byte, in whole ms rounded down: 48 bytes at 38400 baud take 12.5, giving 12.
  return static_cast<int>(count * 10 * 1000 / static_cast<size_t>(baud_));
}

}  // namespace testing_support
