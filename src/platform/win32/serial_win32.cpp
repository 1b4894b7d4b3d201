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
#include "platform/os_error_keep.h"
#include "platform/platform.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace plat {

namespace {

constexpr DWORD kReadBatch = 64;
// A write hands the system a copy of at most this many bytes at a time (a frame is at most 536).
constexpr DWORD kWriteChunk = 1024;
// A wait on a line that cannot be watched (see SerialWaitByte) pauses this long.
constexpr DWORD kIdlePauseMs = 10;
// A long wait is cut into slices this long; between them the line's state is asked, so that a
// line that failed without a communication event (a pulled adapter) ends the wait soon.
constexpr DWORD kWaitSliceMs = 250;
// A cancelled I/O ends within microseconds on a working driver. One that has not ended after
// this long is taken as never ending (a USB serial driver after an unplug can keep it for good).
constexpr unsigned kCancelledIoWaitMs = 1000;

// What the system writes into while an I/O of one open of a port is pending: the OVERLAPPED
// blocks, their events, the read buffer and the copy of the bytes being written. Made at the
// open. At the close it is freed once every I/O of it has ended; when a cancelled I/O does not
// end within kCancelledIoWaitMs, it is abandoned instead, for good: never freed (the I/O may
// still complete into it and signal its events) and never used again. The port itself is then
// free for the next open, as after any pull.
struct PortIo {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE read_event = nullptr;   // manual reset: the pending read completed
  HANDLE write_event = nullptr;  // manual reset: the current write completed
  HANDLE event_event = nullptr;  // manual reset: the pending communication event completed
  OVERLAPPED read_op{};
  OVERLAPPED event_op{};
  OVERLAPPED write_op{};
  DWORD event_mask = 0;  // written by the pending WaitCommEvent
  bool stuck = false;    // a cancelled I/O never ended: the open is only closed from here on
  unsigned char buffer[kReadBatch];
  unsigned char out[kWriteChunk];
};

struct PortState {
  std::mutex state_lock;  // open / close / configure, the reader's buffer and its pending read
  std::mutex write_lock;  // one frame at a time on the wire
  PortIo* io = nullptr;   // null while the port is not open
  bool reading = false;   // a read into `io->buffer` is pending
  bool watching = false;  // a WaitCommEvent is pending
  bool no_events = false; // this line's driver ends a WaitCommEvent without an event
  DWORD next = 0;
  DWORD filled = 0;
};

PortState g_ports[kSerialLastPort + 1];

// The system's own wait for a cancelled I/O: its event, for a bounded time.
bool SystemCancelledIoWait(void* handle, void* overlapped, unsigned timeout_ms) {
  (void)handle;
  OVERLAPPED* op = static_cast<OVERLAPPED*>(overlapped);
  if (WaitForSingleObject(op->hEvent, timeout_ms) == WAIT_OBJECT_0) return true;
  return HasOverlappedIoCompleted(op);
}

std::atomic<CancelledIoWait> g_cancelled_io_wait{SystemCancelledIoWait};

// Cancels `op` on `io` and waits, bounded and with no lock held, until it has ended. False when
// it did not end: `io` is then stuck.
bool EndIo(PortIo* io, OVERLAPPED* op) {
  CancelIoEx(io->handle, op);
  if (!g_cancelled_io_wait.load()(io->handle, op, kCancelledIoWaitMs)) {
    io->stuck = true;
    return false;
  }
  DWORD got = 0;
  GetOverlappedResult(io->handle, op, &got, FALSE);
  return true;
}

void CloseEvents(PortIo* io) {
  if (io->read_event != nullptr) CloseHandle(io->read_event);
  if (io->write_event != nullptr) CloseHandle(io->write_event);
  if (io->event_event != nullptr) CloseHandle(io->event_event);
  io->read_event = io->write_event = io->event_event = nullptr;
}

// Ends the pending read and the pending communication event of the port's reader (the one
// thread that reads, waits, configures and closes), with no lock held: writers only touch the
// write's own block. False when one did not end (the open is stuck).
bool EndPending(PortIo* io, bool reading, bool watching) {
  bool ended = true;
  if (reading) ended = EndIo(io, &io->read_op) && ended;
  if (watching) ended = EndIo(io, &io->event_op) && ended;
  return ended;
}

// A serial result that a failed system call caused, with that call's GetLastError kept for
// LastOsError (ERROR_GEN_FAILURE when it left none).
int SystemFailure(int result) {
  const DWORD error = GetLastError();
  KeepOsError(error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE));
  return result;
}
// A serial result with no system call behind it.
int OwnFailure(int result) {
  KeepOsError(0);
  return result;
}

// Bytes in the driver's input queue, with state_lock held; kSerialError when the line is gone.
int QueuedBytes(PortState& p) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(p.io->handle, &errors, &stat)) return SystemFailure(kSerialError);
  return stat.cbInQue > 0 ? 1 : 0;
}

// Makes sure a WaitCommEvent is pending, with state_lock held. 0: pending; 1: an event is
// already there (the wait need not block); kSerialError: the line refused it.
int Watch(PortState& p) {
  PortIo* io = p.io;
  if (p.watching) {
    DWORD got = 0;
    if (GetOverlappedResult(io->handle, &io->event_op, &got, FALSE)) {
      p.watching = false;
      return 1;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    SystemFailure(0);
    p.watching = false;
    return kSerialError;
  }
  ZeroMemory(&io->event_op, sizeof io->event_op);
  io->event_op.hEvent = io->event_event;
  ResetEvent(io->event_event);
  io->event_mask = 0;
  if (WaitCommEvent(io->handle, &io->event_mask, &io->event_op)) return 1;
  if (GetLastError() != ERROR_IO_PENDING) return SystemFailure(kSerialError);
  p.watching = true;
  return 0;
}

// Completion of the pending read, with state_lock held. 0: bytes are in the buffer;
// kSerialNoByte: still pending, or it ended without a byte; kSerialError: the line failed.
int CollectRead(PortState& p) {
  DWORD got = 0;
  if (!GetOverlappedResult(p.io->handle, &p.io->read_op, &got, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return kSerialNoByte;
    SystemFailure(0);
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
  PortIo* io = p.io;
  p.next = p.filled = 0;
  ZeroMemory(&io->read_op, sizeof io->read_op);
  io->read_op.hEvent = io->read_event;
  ResetEvent(io->read_event);
  if (ReadFile(io->handle, io->buffer, kReadBatch, nullptr, &io->read_op)) {
    p.reading = true;
    return CollectRead(p);
  }
  if (GetLastError() != ERROR_IO_PENDING) return SystemFailure(kSerialError);
  p.reading = true;
  return kSerialNoByte;
}

}  // namespace

void SetCancelledIoWaitForTests(CancelledIoWait wait) {
  g_cancelled_io_wait.store(wait != nullptr ? wait : SystemCancelledIoWait);
}

std::string SerialDevicePath(int port) {
  if (!SerialPortInRange(port)) return std::string();
  return "\\\\.\\COM" + std::to_string(port);
}

int SerialOpen(int port) {
  if (!SerialPortInRange(port)) return OwnFailure(kSerialBadPort);
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  // Two readers on one line would split its bytes between them.
  if (p.io != nullptr) return OwnFailure(kSerialPortInUse);
  std::string path = SerialDevicePath(port);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = static_cast<DWORD>(SystemFailure(static_cast<int>(GetLastError())));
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
    SystemFailure(0);
    CloseHandle(h);
    return kSerialOpenFailed;
  }
  PortIo* io = new (std::nothrow) PortIo();
  if (io == nullptr) {
    KeepOsError(ERROR_NOT_ENOUGH_MEMORY);
    CloseHandle(h);
    return kSerialOpenFailed;
  }
  io->read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  io->write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  io->event_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (io->read_event == nullptr || io->write_event == nullptr || io->event_event == nullptr) {
    SystemFailure(0);
    CloseEvents(io);
    delete io;
    CloseHandle(h);
    return kSerialOpenFailed;
  }
  io->handle = h;
  p.io = io;
  p.reading = false;
  p.watching = false;
  p.no_events = false;
  p.next = p.filled = 0;
  LoadSerialPacing(port);
  return 0;
}

int SerialConfigure(int port, int baud_code, int mode) {
  if (!SerialPortInRange(port)) return OwnFailure(kSerialBadPort);
  if (baud_code != kSerialBaud38400 || mode != kSerialMode8N1)
    return OwnFailure(kSerialBadSettings);
  PortState& p = g_ports[port];
  PortIo* io;
  bool reading, watching;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    io = p.io;
    if (io == nullptr) return kSerialNotOpen;
    if (io->stuck) return kSerialError;
    reading = p.reading;
    watching = p.watching;
  }
  // The reader's pending I/O ends first (the reader is the one who configures), without a lock.
  const bool ended = EndPending(io, reading, watching);
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.io != io) return kSerialNotOpen;
  if (!ended) return kSerialError;
  p.reading = p.watching = false;
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(io->handle, &dcb)) return SystemFailure(kSerialBadSettings);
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
  if (!SetCommState(io->handle, &dcb)) return SystemFailure(kSerialBadSettings);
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
  if (!SetCommTimeouts(io->handle, &timeouts)) return SystemFailure(kSerialBadSettings);
  // The reader's wait ends on a received character (a driver that refuses is paused on).
  p.no_events = !SetCommMask(io->handle, EV_RXCHAR);
  PurgeComm(io->handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  p.next = p.filled = 0;
  return 0;
}

int SerialReadByte(int port) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.io == nullptr) return OwnFailure(kSerialNotOpen);
  if (p.next < p.filled) return p.io->buffer[p.next++];
  if (p.io->stuck) return OwnFailure(kSerialError);
  int r = p.reading ? CollectRead(p) : kSerialNoByte;
  // A read that ended without a byte is followed by a new one at once.
  if (r == kSerialNoByte && !p.reading) r = IssueRead(p);
  if (r != 0) return r;
  return p.io->buffer[p.next++];
}

int SerialWaitByte(int port, int timeout_ms) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  DWORD left = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
  for (;;) {
    HANDLE ready = nullptr;
    {
      std::lock_guard<std::mutex> guard(p.state_lock);
      if (p.io == nullptr) return OwnFailure(kSerialNotOpen);
      if (p.next < p.filled) return 0;
      if (p.io->stuck) return OwnFailure(kSerialError);
      if (!p.reading) {
        const int r = IssueRead(p);
        if (r != kSerialNoByte) return r;
      }
      if (p.reading) {
        // A driver that holds the read until a byte comes: the read is the wait.
        if (HasOverlappedIoCompleted(&p.io->read_op)) return 0;
        // Only a failure counts here: bytes the driver queues are the read's to give.
        if (QueuedBytes(p) < 0) return kSerialError;
        ready = p.io->read_event;
      } else if (!p.no_events) {
        // The read came back empty at once: wait for a received character instead. The event
        // is asked for before the queue is looked at, so that a byte coming in between either
        // shows in the queue or ends the wait.
        const int watched = Watch(p);
        const int queued = QueuedBytes(p);
        if (queued != 0) return queued > 0 ? 0 : queued;
        if (watched > 0) return 0;
        if (watched == 0) ready = p.io->event_event;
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
    if (w != WAIT_OBJECT_0) return SystemFailure(kSerialError);
    std::lock_guard<std::mutex> guard(p.state_lock);
    PortIo* io = p.io;
    if (io == nullptr) return kSerialNotOpen;
    // The read ended: SerialReadByte collects its bytes, or its failure.
    if (ready == io->read_event || !p.watching) return 0;
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(io->handle, &io->event_op, &got, FALSE);
    p.watching = false;
    if (ok && (io->event_mask & EV_RXCHAR) != 0) return 0;
    // An event that failed or came without a character: a line that is gone fails here; one
    // that is there cannot be watched (some drivers end every wait at once) and is paused on.
    if (QueuedBytes(p) < 0) return kSerialError;
    p.no_events = true;
    return 0;
  }
}

namespace {

// Writes the whole block through the open's own blocks as overlapped writes that complete once
// their bytes have gone out (see SerialWrite).
int WriteAll(PortIo* io, const unsigned char* bytes, int count) {
  int written = 0;
  while (written < count) {
    // The system reads the copy, never the caller's bytes: a write that is abandoned below may
    // still read its buffer after this call has returned.
    const DWORD chunk = static_cast<DWORD>(count - written) < kWriteChunk
                            ? static_cast<DWORD>(count - written)
                            : kWriteChunk;
    std::memcpy(io->out, bytes + written, chunk);
    OVERLAPPED* op = &io->write_op;
    ZeroMemory(op, sizeof *op);
    op->hEvent = io->write_event;
    ResetEvent(io->write_event);
    DWORD n = 0;
    if (!WriteFile(io->handle, io->out, chunk, nullptr, op)) {
      if (GetLastError() != ERROR_IO_PENDING) return SystemFailure(kSerialError);
      // The port's write time-out ends the write after the stall time; should a driver not
      // keep it, the write is cancelled a little later, and a cancel that never ends leaves
      // the open stuck: its blocks are abandoned at the close.
      if (WaitForSingleObject(io->write_event, kSerialWriteStallMs + 1000) != WAIT_OBJECT_0 &&
          !EndIo(io, op)) {
        KeepOsError(WAIT_TIMEOUT);
        return written == 0 ? kSerialStalled : kSerialError;
      }
    }
    // A cancelled or failed write may still report what went out before it ended; a whole
    // stall time without a byte taken is a failed line.
    if (!GetOverlappedResult(io->handle, op, &n, FALSE) && n == 0)
      return SystemFailure(written == 0 ? kSerialStalled : kSerialError);
    if (n == 0) {
      KeepOsError(WAIT_TIMEOUT);  // the port's write time-out ended it without a byte taken
      return written == 0 ? kSerialStalled : kSerialError;
    }
    written += static_cast<int>(n);
  }
  return written;
}

}  // namespace

int SerialWrite(int port, const void* data, int count) {
  if (!SerialPortInRange(port)) return OwnFailure(kSerialBadPort);
  if (count < 0 || (data == nullptr && count > 0)) return OwnFailure(kSerialError);
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  // The open's blocks stay this writer's until it returns: a close waits for the write lock
  // before it lets them go.
  PortIo* io;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    io = p.io;
  }
  const auto write = [io](const unsigned char* b, int n) {
    if (io == nullptr) return static_cast<int>(kSerialNotOpen);
    if (io->stuck) return static_cast<int>(kSerialError);
    return WriteAll(io, b, n);
  };
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (SerialPaced(port)) return PacedSerialWrite(port, bytes, count, write);
  return write(bytes, count);
}

void SerialClose(int port) {
  if (!SerialPortInRange(port)) return;
  PortState& p = g_ports[port];
  PortIo* io;
  bool reading, watching;
  {
    // The port is free from here on: the next open makes a new one.
    std::lock_guard<std::mutex> guard(p.state_lock);
    io = p.io;
    reading = p.reading;
    watching = p.watching;
    p.io = nullptr;
    p.reading = p.watching = false;
    p.next = p.filled = 0;
  }
  if (io == nullptr) return;
  // A writer still in its write has its blocks until it is done (its own waits are bounded);
  // later writers find the port closed.
  { std::lock_guard<std::mutex> writing(p.write_lock); }
  // The pending read and event write into the blocks: they must have ended before the blocks
  // go. Waited for with no lock held, and bounded.
  const bool ended = EndPending(io, reading, watching) && !io->stuck;
  // Closing the handle lets the port be opened again; the system keeps its file object until
  // the I/O still pending on it ends, and the driver is asked to clean up.
  CloseHandle(io->handle);
  io->handle = INVALID_HANDLE_VALUE;
  if (!ended) return;  // abandoned: the blocks and their events stay for the I/O that may end
  CloseEvents(io);
  delete io;
}

}  // namespace plat
