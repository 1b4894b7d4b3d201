// Serial ports by number, the controller link's only way to its lines: open, configure, read
// one byte without blocking, wait for a byte, write a block, close. Port n is COMn on Windows;
// on Linux it is /dev/ttyS<n-1> unless the installation names another device (see
// SerialDevicePath).
#pragma once

#include <string>

namespace plat {

// Port numbers the layer serves.
constexpr int kSerialFirstPort = 1;
constexpr int kSerialLastPort = 255;
inline bool SerialPortInRange(int port) {
  return port >= kSerialFirstPort && port <= kSerialLastPort;
}

// Results besides 0 (and, from SerialReadByte, the bytes 0..255).
enum SerialResult : int {
  kSerialError = -1,        // the line failed or hung up
  kSerialBadPort = -2,      // port number outside 1..255
  kSerialNotOpen = -3,      // the port has not been opened
  kSerialNoByte = -4,       // nothing waiting: try again later
  kSerialOpenFailed = -5,   // the device could not be opened
  kSerialBadSettings = -6,  // unknown configure code or the line refused it
  kSerialPortInUse = -7,    // already open (another group, or another process)
  kSerialStalled = -8,      // the line took no byte of the block: nothing went out
};

// Configure codes used by the controller link: 14 is 38400 baud, 3 is 8 data bits, no parity,
// one stop bit.
constexpr int kSerialBaud38400 = 14;
constexpr int kSerialMode8N1 = 3;

// A write that makes no progress for this long fails.
constexpr int kSerialWriteStallMs = 2000;

// Each failure keeps the reason of the system call behind it for the calling thread, as the rest
// of the platform layer does (LastOsError in platform.h; 0 for a failure of this layer's own,
// such as a port it already has open).

// 0 on success, otherwise a negative error code. A port is opened by one owner at a time: a
// second open without a close in between is kSerialPortInUse.
int SerialOpen(int port);
int SerialConfigure(int port, int baud_code, int mode);
// 0..255: the byte read; kSerialNoByte: none waiting; other negatives: error.
int SerialReadByte(int port);
// Waits up to `timeout_ms` until SerialReadByte has a byte to give, without sleeping through a
// byte that comes meanwhile. 0: a byte is waiting (or a failure SerialReadByte then reports);
// kSerialNoByte: none came in time; other negatives: the line failed or hung up. A hang-up is
// noticed when it happens, or at the latest a quarter of a second later on a Windows line whose
// driver signals nothing for it; a Windows driver that cannot signal a received byte at all is
// polled every 10 ms. Only the port's one reader calls it; writers of the port are not held up
// by a wait.
int SerialWaitByte(int port, int timeout_ms);
// Writes the whole block under the port's own lock, so two frames never interleave on the
// wire. Returns the count written, or a negative value on failure; a line that takes no byte
// for about kSerialWriteStallMs fails the write: kSerialStalled when not one byte of the block
// went out, kSerialError when the block was cut short.
int SerialWrite(int port, const void* data, int count);
// Closes the port; it can be opened again at once. No wait of the layer holds a port's lock: a
// close, a configure or a write whose cancelled I/O does not end within about a second (a
// driver after an unplug may never end it) gives up on it, fails that open's further reads and
// writes, and abandons what the I/O may still write into rather than reuse or free it.
void SerialClose(int port);
// The device that port n opens (for messages and the tool).
std::string SerialDevicePath(int port);

// Test seam: how the layer waits, bounded, for a cancelled I/O of `handle` (the OVERLAPPED
// `overlapped`) to end; true when it ended. nullptr puts the system's own wait back. A stand-in
// for a driver that never ends cancelled I/O answers false after `timeout_ms`. POSIX has no
// pending I/O to cancel and never calls it.
using CancelledIoWait = bool (*)(void* handle, void* overlapped, unsigned timeout_ms);
void SetCancelledIoWaitForTests(CancelledIoWait wait);

}  // namespace plat
