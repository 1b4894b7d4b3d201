#include "platform/serial_pacer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/serial.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// A paced write hands its bytes on in slices of about this long on the wire, so that the far
// end sees them arrive over the write's time, not all at its start or end.
constexpr int kSlicesPerSecond = 200;

struct PaceState {
  std::mutex lock;
  std::condition_variable resumed;
  int baud = 0;
  bool own_line = false;
  bool stalled_for_good = false;
  Clock::time_point stalled_until{};  // the line takes no byte before this
  std::string output;                 // an own line's bytes
  std::atomic<int> under_way{0};
};

// Whether a port is paced: the one thing an unpaced write looks at. Constant-initialised, like
// the serial layers' own tables.
constinit std::atomic<bool> g_paced[kSerialLastPort + 1] = {};

// Made on first use and never destroyed (link threads outlive static objects at process end).
PaceState& StateOf(int port) {
  static PaceState* const states = new PaceState[kSerialLastPort + 1];
  return states[port];
}

bool Stalled(const PaceState& s, Clock::time_point now) {
  return s.stalled_for_good || now < s.stalled_until;
}

}  // namespace

void SetSerialPacing(int port, int baud, bool own_line) {
  if (!SerialPortInRange(port)) return;
  PaceState& s = StateOf(port);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.baud = baud > 0 ? baud : 0;
    s.own_line = own_line && baud > 0;
    s.stalled_for_good = false;
    s.stalled_until = Clock::time_point{};
    s.output.clear();
  }
  s.resumed.notify_all();
  g_paced[port].store(baud > 0);
}

void StallSerialLine(int port, int ms) {
  if (!SerialPortInRange(port)) return;
  PaceState& s = StateOf(port);
  std::lock_guard<std::mutex> guard(s.lock);
  if (ms == kStallForGood) {
    s.stalled_for_good = true;
  } else {
    s.stalled_until = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  }
}

void ResumeSerialLine(int port) {
  if (!SerialPortInRange(port)) return;
  PaceState& s = StateOf(port);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.stalled_for_good = false;
    s.stalled_until = Clock::time_point{};
  }
  s.resumed.notify_all();
}

std::string TakeSerialOutput(int port) {
  if (!SerialPortInRange(port)) return std::string();
  PaceState& s = StateOf(port);
  std::lock_guard<std::mutex> guard(s.lock);
  std::string out;
  out.swap(s.output);
  return out;
}

int SerialWritesUnderWay(int port) {
  return SerialPortInRange(port) ? StateOf(port).under_way.load() : 0;
}

bool SerialPaced(int port) {
  return SerialPortInRange(port) && g_paced[port].load(std::memory_order_relaxed);
}

void LoadSerialPacing(int port) {
  if (!SerialPortInRange(port)) return;
  const std::string name = "DEVICEDRIVER_PACE_COM" + std::to_string(port);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || value[0] == '\0') return;
  const int baud = std::atoi(value);
  if (baud > 0) SetSerialPacing(port, baud, false);
}

int PacedSerialWrite(int port, const unsigned char* bytes, int count,
                     const std::function<int(const unsigned char*, int)>& raw) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PaceState& s = StateOf(port);
  s.under_way.fetch_add(1);
  int written = 0;
  int result = 0;
  Clock::time_point progress = Clock::now();  // when the line last took a byte
  Clock::time_point wire = progress;          // when the bytes handed on so far have left
  while (written < count) {
    int baud = 0;
    bool own_line = false;
    {
      std::unique_lock<std::mutex> guard(s.lock);
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (!Stalled(s, now)) break;
        const Clock::time_point bound = progress + std::chrono::milliseconds(kSerialWriteStallMs);
        if (now >= bound) {
          result = written == 0 ? kSerialStalled : kSerialError;
          break;
        }
        const Clock::time_point until =
            s.stalled_for_good ? bound : std::min(bound, s.stalled_until);
        s.resumed.wait_until(guard, until);
      }
      baud = s.baud;
      own_line = s.own_line;
    }
    if (result != 0) break;
    const int slice =
        baud > 0 ? std::min(count - written, std::max(1, baud / 10 / kSlicesPerSecond))
                 : count - written;
    // The slice leaves the wire after its bits' time; a line that stood still starts anew.
    wire = std::max(wire, Clock::now());
    if (baud > 0) wire += std::chrono::microseconds(static_cast<long long>(slice) * 10 * 1000000 / baud);
    // A sleep may end a little early (Windows' timers): a line never finishes before its time.
    for (Clock::time_point now = Clock::now(); now < wire; now = Clock::now()) {
      std::this_thread::sleep_for(std::max<Clock::duration>(wire - now, std::chrono::milliseconds(1)));
    }
    if (own_line) {
      std::lock_guard<std::mutex> guard(s.lock);
      s.output.append(reinterpret_cast<const char*>(bytes + written), static_cast<size_t>(slice));
    } else {
      const int r = raw(bytes + written, slice);
      if (r < 0) {
        result = r == kSerialStalled && written > 0 ? kSerialError : r;
        break;
      }
    }
    written += slice;
    progress = Clock::now();
  }
  s.under_way.fetch_sub(1);
  return result != 0 ? result : written;
}

}  // namespace plat
