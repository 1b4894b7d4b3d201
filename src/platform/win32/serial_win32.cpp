// Serial ports on Windows: port n is \\.\COMn (that form is needed from COM10 up), run at
// 38400 8N1 without flow control. The port is opened for overlapped I/O, so that the reader can
// wait for the next byte while the dispatcher's threads write answers on the same port (a
// synchronous handle would make a write queue behind the waiting read).
// Reads ask for every byte waiting and the bytes are handed out one at a time. The reader keeps
// at most one read pending, and how it waits for the next byte depends on the driver:
// - a driver that holds such a read until the first byte comes (Wine's COM ports on a terminal
//   do): the pending read itself is waited on, and it fails at once when the line goes;
// - one that completes it at once, empty (Windows' own serial drivers do): an overlapped
//   WaitCommEvent for a received character is waited on, kept pending from one wait to the
//   next; bytes already in the driver's queue count as waiting without it;
// - one that cannot even do that (it ends every WaitCommEvent at once): a short pause.
// Long waits are cut into slices, between which the line's state is asked, so that a line
// gone without an event still ends the wait soon.
#include "platform/serial.h"
#include "platform/serial_pacer.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace plat {

namespace {

constexpr DWORD kReadBatch = 64;
// A wait on a line that cannot be watched (see SerialWaitByte) pauses this long.
constexpr DWORD kIdlePauseMs = 10;
// A long wait is cut into slices this long; between them the line's state is asked, so that a
// line that failed without a communication event (a pulled adapter) ends the wait soon.
constexpr DWORD kWaitSliceMs = 250;

struct PortState {
  std::mutex state_lock;  // open / close / configure, the reader's buffer and its pending read
  std::mutex write_lock;  // one frame at a time on the wire
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE read_event = nullptr;   // manual reset: the pending read completed
  HANDLE write_event = nullptr;  // manual reset: the current write completed
  HANDLE event_event = nullptr;  // manual reset: the pending communication event completed
  OVERLAPPED read_op;
  OVERLAPPED event_op;
  DWORD event_mask = 0;    // written by the pending WaitCommEvent
  bool reading = false;    // a read into `buffer` is pending
  bool watching = false;   // a WaitCommEvent is pending
  bool no_events = false;  // this line's driver ends a WaitCommEvent without an event
  unsigned char buffer[kReadBatch];
  DWORD next = 0;
  DWORD filled = 0;
};

PortState g_ports[kSerialLastPort + 1];

void CloseEvents(PortState& p) {
  if (p.read_event != nullptr) CloseHandle(p.read_event);
  if (p.write_event != nullptr) CloseHandle(p.write_event);
  if (p.event_event != nullptr) CloseHandle(p.event_event);
  p.read_event = p.write_event = p.event_event = nullptr;
}

// Ends the pending read and the pending communication event, with state_lock held: both write
// into PortState, so they must be over before it is reset or the handle goes.
void EndPending(PortState& p) {
  DWORD got = 0;
  if (p.reading) {
    CancelIoEx(p.handle, &p.read_op);
    GetOverlappedResult(p.handle, &p.read_op, &got, TRUE);
    p.reading = false;
  }
  if (p.watching) {
    CancelIoEx(p.handle, &p.event_op);
    GetOverlappedResult(p.handle, &p.event_op, &got, TRUE);
    p.watching = false;
  }
}

// Bytes in the driver's input queue, with state_lock held; kSerialError when the line is gone.
int QueuedBytes(PortState& p) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(p.handle, &errors, &stat)) return kSerialError;
  return stat.cbInQue > 0 ? 1 : 0;
}

// Makes sure a WaitCommEvent is pending, with state_lock held. 0: pending; 1: an event is
// already there (the wait need not block); kSerialError: the line refused it.
int Watch(PortState& p) {
  if (p.watching) {
    DWORD got = 0;
    if (GetOverlappedResult(p.handle, &p.event_op, &got, FALSE)) {
      p.watching = false;
      return 1;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    p.watching = false;
    return kSerialError;
  }
  ZeroMemory(&p.event_op, sizeof p.event_op);
  p.event_op.hEvent = p.event_event;
  ResetEvent(p.event_event);
  p.event_mask = 0;
  if (WaitCommEvent(p.handle, &p.event_mask, &p.event_op)) return 1;
  if (GetLastError() != ERROR_IO_PENDING) return kSerialError;
  p.watching = true;
  return 0;
}

// Completion of the pending read, with state_lock held. 0: bytes are in the buffer;
// kSerialNoByte: still pending, or it ended without a byte; kSerialError: the line failed.
int CollectRead(PortState& p) {
  DWORD got = 0;
  if (!GetOverlappedResult(p.handle, &p.read_op, &got, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return kSerialNoByte;
    p.reading = false;
    return kSerialError;
  }
  p.reading = false;
  p.next = 0;
  p.filled = got;
  return got > 0 ? 0 : kSerialNoByte;
}

// Starts a read into the empty buffer, with state_lock held. Results as CollectRead.
int IssueRead(PortState& p) {
  p.next = p.filled = 0;
  ZeroMemory(&p.read_op, sizeof p.read_op);
  p.read_op.hEvent = p.read_event;
  ResetEvent(p.read_event);
  if (ReadFile(p.handle, p.buffer, kReadBatch, nullptr, &p.read_op)) {
    p.reading = true;
    return CollectRead(p);
  }
  if (GetLastError() != ERROR_IO_PENDING) return kSerialError;
  p.reading = true;
  return kSerialNoByte;
}

}  // namespace

std::string SerialDevicePath(int port) {
  if (!SerialPortInRange(port)) return std::string();
  return "\\\\.\\COM" + std::to_string(port);
}

int SerialOpen(int port) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  // Two readers on one line would split its bytes between them.
  if (p.handle != INVALID_HANDLE_VALUE) return kSerialPortInUse;
  std::string path = SerialDevicePath(port);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A COM port is opened exclusively: another process holds it.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return kSerialPortInUse;
    return kSerialOpenFailed;
  }
  // A port name can open without a line behind it: Wine opens a COM port whose mapped device
  // is missing (a pulled adapter) and only fails its first request. A port that cannot even
  // report its settings did not open, so that it is logged and retried as one.
  DCB probe{};
  probe.DCBlength = sizeof(probe);
  if (!GetCommState(h, &probe)) {
    CloseHandle(h);
    return kSerialOpenFailed;
  }
  p.read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  p.write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  p.event_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (p.read_event == nullptr || p.write_event == nullptr || p.event_event == nullptr) {
    CloseEvents(p);
    CloseHandle(h);
    return kSerialOpenFailed;
  }
  p.handle = h;
  p.reading = false;
  p.watching = false;
  p.no_events = false;
  p.next = p.filled = 0;
  LoadSerialPacing(port);
  return 0;
}

int SerialConfigure(int port, int baud_code, int mode) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  if (baud_code != kSerialBaud38400 || mode != kSerialMode8N1) return kSerialBadSettings;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle == INVALID_HANDLE_VALUE) return kSerialNotOpen;
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(p.handle, &dcb)) return kSerialBadSettings;
  dcb.BaudRate = CBR_38400;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  // No flow control of any kind; DTR and RTS simply held up for adapters that want them.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(p.handle, &dcb)) return kSerialBadSettings;
  // Reads return at once with what is waiting, possibly nothing; the wait for the first byte
  // is the communication event's. (The read form that waits for the first byte, MAXDWORD /
  // MAXDWORD / constant, left a short frame unread under Wine.) A write ends after the stall
  // time with what went out.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kSerialWriteStallMs;
  if (!SetCommTimeouts(p.handle, &timeouts)) return kSerialBadSettings;
  EndPending(p);
  // The reader's wait ends on a received character (a driver that refuses is paused on).
  p.no_events = !SetCommMask(p.handle, EV_RXCHAR);
  PurgeComm(p.handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  p.next = p.filled = 0;
  return 0;
}

int SerialReadByte(int port) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle == INVALID_HANDLE_VALUE) return kSerialNotOpen;
  if (p.next < p.filled) return p.buffer[p.next++];
  int r = p.reading ? CollectRead(p) : kSerialNoByte;
  // A read that ended without a byte is followed by a new one at once.
  if (r == kSerialNoByte && !p.reading) r = IssueRead(p);
  if (r != 0) return r;
  return p.buffer[p.next++];
}

int SerialWaitByte(int port, int timeout_ms) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  DWORD left = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
  for (;;) {
    HANDLE ready = nullptr;
    {
      std::lock_guard<std::mutex> guard(p.state_lock);
      if (p.handle == INVALID_HANDLE_VALUE) return kSerialNotOpen;
      if (p.next < p.filled) return 0;
      if (!p.reading) {
        const int r = IssueRead(p);
        if (r != kSerialNoByte) return r;
      }
      if (p.reading) {
        // A driver that holds the read until a byte comes: the read is the wait.
        if (HasOverlappedIoCompleted(&p.read_op)) return 0;
        // Only a failure counts here: bytes the driver queues are the read's to give.
        if (QueuedBytes(p) < 0) return kSerialError;
        ready = p.read_event;
      } else if (!p.no_events) {
        // The read came back empty at once: wait for a received character instead. The event
        // is asked for before the queue is looked at, so that a byte coming in between either
        // shows in the queue or ends the wait.
        const int watched = Watch(p);
        const int queued = QueuedBytes(p);
        if (queued != 0) return queued > 0 ? 0 : queued;
        if (watched > 0) return 0;
        if (watched == 0) ready = p.event_event;
        // A line that is there but will not watch is paused on instead.
        if (watched < 0) p.no_events = true;
      } else {
        const int queued = QueuedBytes(p);
        if (queued != 0) return queued > 0 ? 0 : queued;
      }
    }
    if (left == 0) return kSerialNoByte;
    if (ready == nullptr) {
      Sleep(left < kIdlePauseMs ? left : kIdlePauseMs);
      return kSerialNoByte;
    }
    // The wait holds no lock, so writers go on; only the reader closes the port, so the event
    // outlives the wait.
    const DWORD slice = left < kWaitSliceMs ? left : kWaitSliceMs;
    const DWORD w = WaitForSingleObject(ready, slice);
    if (w == WAIT_TIMEOUT) {
      // The next turn asks the line for its state (a gone line fails there) and, with time
      // left, waits again on the same pending read or event.
      left -= slice;
      continue;
    }
    if (w != WAIT_OBJECT_0) return kSerialError;
    std::lock_guard<std::mutex> guard(p.state_lock);
    if (p.handle == INVALID_HANDLE_VALUE) return kSerialNotOpen;
    // The read ended: SerialReadByte collects its bytes, or its failure.
    if (ready == p.read_event || !p.watching) return 0;
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(p.handle, &p.event_op, &got, FALSE);
    p.watching = false;
    if (ok && (p.event_mask & EV_RXCHAR) != 0) return 0;
    // An event that failed or came without a character: a line that is gone fails here; one
    // that is there cannot be watched (some drivers end every wait at once) and is paused on.
    if (QueuedBytes(p) < 0) return kSerialError;
    p.no_events = true;
    return 0;
  }
}

namespace {

// Writes the whole block as overlapped writes that complete once their bytes have gone out
// (see SerialWrite).
int WriteAll(HANDLE h, HANDLE done, const unsigned char* bytes, int count) {
  int written = 0;
  while (written < count) {
    OVERLAPPED op{};
    op.hEvent = done;
    ResetEvent(done);
    DWORD n = 0;
    if (!WriteFile(h, bytes + written, static_cast<DWORD>(count - written), nullptr, &op)) {
      if (GetLastError() != ERROR_IO_PENDING) return kSerialError;
      // The port's write time-out ends the write after the stall time; should a driver not
      // keep it, the write is cancelled a little later.
      if (WaitForSingleObject(done, kSerialWriteStallMs + 1000) != WAIT_OBJECT_0)
        CancelIoEx(h, &op);
    }
    // A cancelled or failed write may still report what went out before it ended; a whole
    // stall time without a byte taken is a failed line.
    GetOverlappedResult(h, &op, &n, TRUE);
    if (n == 0) return written == 0 ? kSerialStalled : kSerialError;
    written += static_cast<int>(n);
  }
  return written;
}

}  // namespace

int SerialWrite(int port, const void* data, int count) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  if (count < 0 || (data == nullptr && count > 0)) return kSerialError;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  HANDLE h;
  HANDLE done;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    h = p.handle;
    done = p.write_event;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (SerialPaced(port)) {
    return PacedSerialWrite(port, bytes, count, [h, done](const unsigned char* b, int n) {
      return h == INVALID_HANDLE_VALUE ? static_cast<int>(kSerialNotOpen) : WriteAll(h, done, b, n);
    });
  }
  if (h == INVALID_HANDLE_VALUE) return kSerialNotOpen;
  return WriteAll(h, done, bytes, count);
}

void SerialClose(int port) {
  if (!SerialPortInRange(port)) return;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle != INVALID_HANDLE_VALUE) {
    // The pending read writes into the buffer: it must have ended before the port goes.
    EndPending(p);
    CloseHandle(p.handle);
  }
  CloseEvents(p);
  p.handle = INVALID_HANDLE_VALUE;
  p.reading = false;
  p.watching = false;
  p.next = p.filled = 0;
}

}  // namespace plat
