// Serial ports by number, in place of the controller vendor's serial library: open, configure,
// read one byte without blocking, write a block, close. Port n is COMn on Windows; on Linux it
// is /dev/ttyS<n-1> unless the installation names another device (see SerialDevicePath).
#pragma once

#include <string>

namespace plat {

// Results of SerialReadByte besides 0..255.
constexpr int kSerialNoByte = -4;  // nothing waiting: try again later
constexpr int kSerialError = -1;   // the line failed or hung up (other negatives too)

// Configure codes used by the controller link: 14 is 38400 baud, 3 is 8 data bits, no parity,
// one stop bit.
constexpr int kSerialBaud38400 = 14;
constexpr int kSerialMode8N1 = 3;

// 0 on success, otherwise a negative error code.
int SerialOpen(int port);
int SerialConfigure(int port, int baud_code, int mode);
// 0..255: the byte read; kSerialNoByte: none waiting; other negatives: error.
int SerialReadByte(int port);
// Writes the whole block under the port's own lock, so two frames never interleave on the
// wire. Returns the count written, or a negative value on failure.
int SerialWrite(int port, const void* data, int count);
void SerialClose(int port);
// The device that port n opens (for messages and the tool).
std::string SerialDevicePath(int port);

}  // namespace plat
