// Serial ports on Windows: port n is \\.\COMn (that form is needed from COM10 up), run at
// 38400 8N1 without flow control. The port is opened for overlapped I/O, so that the reader can
// wait for the next byte while the dispatcher's threads write answers on the same port (a
// synchronous handle would make a write queue behind the waiting read). The reader keeps at most
// one read pending; it returns as soon as any byte is there, with every byte then waiting, and
// the bytes are handed out one at a time.
#include "platform/serial.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace plat {

namespace {

constexpr DWORD kReadBatch = 64;
// A wait on a line with nothing waiting sleeps this long (reads do not block here).
constexpr DWORD kIdlePauseMs = 10;

struct PortState {
  std::mutex state_lock;  // open / close / configure, the reader's buffer and its pending read
  std::mutex write_lock;  // one frame at a time on the wire
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE read_event = nullptr;   // manual reset: the pending read completed
  HANDLE write_event = nullptr;  // manual reset: the current write completed
  OVERLAPPED read_op;
  bool reading = false;  // a read into `buffer` is pending
  unsigned char buffer[kReadBatch];
  DWORD next = 0;
  DWORD filled = 0;
};

PortState g_ports[kSerialLastPort + 1];

void CloseEvents(PortState& p) {
  if (p.read_event != nullptr) CloseHandle(p.read_event);
  if (p.write_event != nullptr) CloseHandle(p.write_event);
  p.read_event = p.write_event = nullptr;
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
  p.read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  p.write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (p.read_event == nullptr || p.write_event == nullptr) {
    CloseEvents(p);
    CloseHandle(h);
    return kSerialOpenFailed;
  }
  p.handle = h;
  p.reading = false;
  p.next = p.filled = 0;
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
  // A read returns at once with every byte waiting; with none it waits for the first one (or
  // the idle constant). A write ends after the stall time with what went out.
  COMMTIMEOUTS timeouts{};
  // Reads return at once with what is waiting, possibly nothing. (The form that waits for the
  // first byte, MAXDWORD / MAXDWORD / constant, left a short frame unread under Wine.)
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kSerialWriteStallMs;
  if (!SetCommTimeouts(p.handle, &timeouts)) return kSerialBadSettings;
  if (p.reading) {
    CancelIoEx(p.handle, &p.read_op);
    DWORD got = 0;
    GetOverlappedResult(p.handle, &p.read_op, &got, TRUE);
    p.reading = false;
  }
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
  HANDLE ready;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    if (p.handle == INVALID_HANDLE_VALUE) return kSerialNotOpen;
    if (p.next < p.filled) return 0;
    if (!p.reading) {
      const int r = IssueRead(p);
      if (r != kSerialNoByte) return r;
      if (!p.reading) {
        // Nothing waiting: pause rather than spin.
        ready = nullptr;
      } else {
        ready = p.read_event;
      }
    } else {
      ready = p.read_event;
    }
  }
  if (ready == nullptr) {
    Sleep(timeout_ms <= 0
              ? 0
              : (static_cast<DWORD>(timeout_ms) < kIdlePauseMs ? timeout_ms : kIdlePauseMs));
    return kSerialNoByte;
  }
  // The wait holds no lock; only the reader closes the port, so the event outlives the wait.
  const DWORD w = WaitForSingleObject(ready, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
  if (w == WAIT_TIMEOUT) return kSerialNoByte;
  if (w != WAIT_OBJECT_0) return kSerialError;
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle == INVALID_HANDLE_VALUE) return kSerialNotOpen;
  if (p.next < p.filled) return 0;
  if (!p.reading) return kSerialNoByte;
  return CollectRead(p);
}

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
  if (h == INVALID_HANDLE_VALUE) return kSerialNotOpen;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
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
    // A cancelled or failed write may still report what went out before it ended.
    if (!GetOverlappedResult(h, &op, &n, TRUE) && n == 0) return kSerialError;
    // A whole stall time without a byte taken is a failed line.
    if (n == 0) return kSerialError;
    written += static_cast<int>(n);
  }
  return written;
}

void SerialClose(int port) {
  if (!SerialPortInRange(port)) return;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle != INVALID_HANDLE_VALUE) {
    // The pending read writes into the buffer: it must have ended before the port goes.
    if (p.reading) {
      CancelIoEx(p.handle, &p.read_op);
      DWORD got = 0;
      GetOverlappedResult(p.handle, &p.read_op, &got, TRUE);
    }
    CloseHandle(p.handle);
  }
  CloseEvents(p);
  p.handle = INVALID_HANDLE_VALUE;
  p.reading = false;
  p.next = p.filled = 0;
}

}  // namespace plat
