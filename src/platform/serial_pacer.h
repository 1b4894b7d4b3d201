// A serial line with a real line's timing, for tests of the code that writes to it. A pseudo-
// terminal (or Wine's COM port over one) takes a whole frame at once, while a real line at
// 38400 baud takes 10 bits a byte (140 ms for 536 bytes) and a Windows COM port's overlapped
// write completes only once its bytes have gone out. A paced port's SerialWrite is made to
// behave like the real line: its bytes reach the device as they would leave the wire, the write
// returns when the last one has, and a stalled line takes no byte, failing the write after the
// stall bound as a real one does.
//
// Off for every port unless a test turns it on, or the environment names a baud rate for the
// port (DEVICEDRIVER_PACE_COM<n>, read when the port opens; for tests of a loaded library);
// then SerialWrite of that port goes through PacedSerialWrite. An unpaced port's write is the
// platform's own, unchanged.
#pragma once

#include <functional>
#include <string>

namespace plat {

// Paces the writes of `port` at `baud` (10 bits a byte); 0 turns pacing off and ends a stall.
// With `own_line` the port needs no device: its bytes are kept for TakeSerialOutput and the
// write needs no SerialOpen (a line for tests of the answers, on either system).
void SetSerialPacing(int port, int baud, bool own_line = false);
// From now on the line takes no byte: for `ms` milliseconds, or with kStallForGood until
// ResumeSerialLine. A write waiting meanwhile fails after kSerialWriteStallMs without progress
// (kSerialStalled when it had not begun), as on a real line.
constexpr int kStallForGood = -1;
void StallSerialLine(int port, int ms);
void ResumeSerialLine(int port);
// The bytes that went out on an own line since the last call.
std::string TakeSerialOutput(int port);
// Writes of the port under way now (begun, not yet returned).
int SerialWritesUnderWay(int port);

// For the serial layers. Whether `port` is paced.
bool SerialPaced(int port);
// Reads the port's environment setting (at open).
void LoadSerialPacing(int port);
// Writes `count` bytes at the line's pace, handing them on to `raw` (which writes them to the
// device and returns the count written or a negative SerialResult) as they leave the wire.
// Results as SerialWrite's. The caller holds the port's write lock.
int PacedSerialWrite(int port, const unsigned char* bytes, int count,
                     const std::function<int(const unsigned char*, int)>& raw);

}  // namespace plat
