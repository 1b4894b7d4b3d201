#include "wireless/link.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "platform/serial.h"

namespace dd {

int LinkWrite(Link& link, const uint8_t* data, int count) {
  if (data == nullptr || count < 0) return kLinkFailed;
  if (link.Type == kLinkSerial) {
    const int written = plat::SerialWrite(static_cast<int>(link.Handle), data, count);
    if (written == plat::kSerialStalled) return kLinkStalled;
    return written < 0 ? kLinkFailed : written;
  }

  // After a failed send the connection is not written again: the peer is gone or takes nothing,
  // and a later packet must not arrive behind a cut-off one.
  if (link.Failed) return kLinkFailed;
  if (plat::SendAll(link.Handle, data, static_cast<size_t>(count)) == 0) return count;
  link.Failed = true;
  return kLinkFailed;
}

namespace {

// One serial line's deliveries. Its mutex guards these few fields only and is never held
// across the write itself.
struct LineTurn {
  std::mutex lock;
  std::condition_variable freed;
  bool busy = false;       // a delivery holds the line
  bool waiting = false;    // a delivery waits for it
  std::chrono::steady_clock::time_point busy_since{};  // when the line was last taken while free
  long coalesced = 0;      // coalesced deliveries since the line was last free
  bool announced = false;  // the current run's start was logged at every level
  bool open_owed = false;  // a coalesced open reply, owed by the waiting delivery
  uint8_t owed_address = 0;
};

// The deliveries' turn on serial port `port` (in range). Made on first use and never destroyed:
// link threads start while the library is being loaded, before this file's static objects would
// be constructed, and run on while the process ends, after they would be destroyed.
LineTurn& TurnOfPort(int port) {
  static LineTurn* const lines = new LineTurn[plat::kSerialLastPort + 1];
  return lines[port];
}

// What a delivery found when it came, for the log lines written after the turn's lock.
enum class Arrival { kFree, kWaited, kCoalesced };

}  // namespace

bool DeliveryWaits(int port) {
  if (!plat::SerialPortInRange(port)) return false;
  LineTurn& line = TurnOfPort(port);
  std::lock_guard<std::mutex> guard(line.lock);
  return line.waiting;
}

DeliveryTurn::DeliveryTurn(const Link& link, uint8_t group, Delivery kind, uint8_t open_address) {
  const int port = static_cast<int>(link.Handle);
  const bool own_open = kind == Delivery::kOpenReply;
  if (link.Type != kLinkSerial || !plat::SerialPortInRange(port)) {
    held_ = true;  // nothing to order (a port out of range is refused by the write)
    open_reply_ = own_open;
    open_address_ = open_address;
    return;
  }
  LineTurn& line = TurnOfPort(port);
  Arrival arrival = Arrival::kFree;
  long run = 0;
  bool starts = false;     // this delivery starts the stalled line's announced run
  bool announced = false;  // the run that ends was announced
  {
    std::unique_lock<std::mutex> guard(line.lock);
    if (line.busy && line.waiting) {
      arrival = Arrival::kCoalesced;
      run = ++line.coalesced;
      if (own_open) {
        line.open_owed = true;
        line.owed_address = open_address;
      }
      const auto busy_for = std::chrono::steady_clock::now() - line.busy_since;
      if (!line.announced && busy_for >= std::chrono::milliseconds(plat::kSerialWriteStallMs)) {
        line.announced = true;
        starts = true;
      }
    } else {
      if (line.busy) {
        arrival = Arrival::kWaited;
        line.waiting = true;
        line.freed.wait(guard, [&] { return !line.busy; });
        line.waiting = false;
      } else {
        // The line was free when this frame came: a run of coalesced deliveries is over.
        run = line.coalesced;
        announced = line.announced;
        line.coalesced = 0;
        line.announced = false;
        line.busy_since = std::chrono::steady_clock::now();
      }
      line.busy = true;
      held_ = true;
      line_ = port;
      // An open reply owed by a coalesced frame goes out now, in place of a packet.
      open_reply_ = own_open || line.open_owed;
      open_address_ = own_open ? open_address : line.owed_address;
      line.open_owed = false;
    }
  }
  if (arrival == Arrival::kCoalesced) {
    if (starts) {
      LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组串口[%d]发送未完成，开始丢弃应答", group, port);
    }
    if (LogAt(2)) {
      LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组串口[%d]发送未完成，丢弃本次应答", group, port);
    }
  } else if (arrival == Arrival::kFree && run > 0 && (announced || LogAt(2))) {
    LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组串口[%d]发送恢复，共丢弃[%ld]次应答", group, port,
         run);
  }
}

DeliveryTurn::~DeliveryTurn() {
  if (line_ < 0) return;
  LineTurn& line = TurnOfPort(line_);
  {
    std::lock_guard<std::mutex> guard(line.lock);
    line.busy = false;
  }
  line.freed.notify_one();
}

}  // namespace dd
