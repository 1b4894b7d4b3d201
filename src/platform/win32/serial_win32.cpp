// Serial ports on Windows: port n is \\.\COMn (that form is needed from COM10 up), run at
// 38400 8N1 without flow control. Reads return at once with what is waiting; bytes are read
// in small batches and handed out one at a time.
#include "platform/serial.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace plat {

namespace {

constexpr DWORD kReadBatch = 64;

struct PortState {
  std::mutex state_lock;  // open / close / configure, and the reader's buffer
  std::mutex write_lock;  // one frame at a time on the wire
  HANDLE handle = INVALID_HANDLE_VALUE;
  unsigned char buffer[kReadBatch];
  DWORD next = 0;
  DWORD filled = 0;
};

PortState g_ports[kSerialLastPort + 1];

}  // namespace

std::string SerialDevicePath(int port) {
  if (!SerialPortInRange(port)) return std::string();
  return "\\\\.\\COM" + std::to_string(port);
}

int SerialOpen(int port) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle != INVALID_HANDLE_VALUE) return 0;
  std::string path = SerialDevicePath(port);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kSerialOpenFailed;
  p.handle = h;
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
  // ReadFile returns at once with whatever is waiting, possibly nothing.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(p.handle, &timeouts)) return kSerialBadSettings;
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
  DWORD got = 0;
  p.next = p.filled = 0;
  if (!ReadFile(p.handle, p.buffer, kReadBatch, &got, nullptr)) return kSerialError;
  if (got == 0) return kSerialNoByte;
  p.filled = got;
  p.next = 1;
  return p.buffer[0];
}

int SerialWrite(int port, const void* data, int count) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  if (count < 0 || (data == nullptr && count > 0)) return kSerialError;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  HANDLE h;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    h = p.handle;
  }
  if (h == INVALID_HANDLE_VALUE) return kSerialNotOpen;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int written = 0;
  // Bounded: a write that moves nothing twice in a row counts as a failed line.
  int idle = 0;
  while (written < count) {
    DWORD n = 0;
    if (!WriteFile(h, bytes + written, static_cast<DWORD>(count - written), &n, nullptr))
      return kSerialError;
    if (n == 0) {
      if (++idle >= 2) return kSerialError;
      continue;
    }
    idle = 0;
    written += static_cast<int>(n);
  }
  return written;
}

void SerialClose(int port) {
  if (!SerialPortInRange(port)) return;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.handle != INVALID_HANDLE_VALUE) CloseHandle(p.handle);
  p.handle = INVALID_HANDLE_VALUE;
  p.next = p.filled = 0;
}

}  // namespace plat
