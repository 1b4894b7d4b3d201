/*
 * Plays the far end of a serial line through one handle, a bridge socket on Windows and a
 * pseudo-terminal master elsewhere. The platform branches supply opening, writing, reading and
 * stalling; the two frame readers at the end are shared and rest on Read alone, which gives a byte
 * count, 0 for nothing yet, or -1 for no line. Open has to come first, since pacing uses the port
 * number it stores.
 */
#include "serial_peer.h"

#include "pty.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace system_support {

// Output is let go and the held descriptor closed before the line itself; the link goes last.
SerialPeer::~SerialPeer() {
  Drain();
  HangUp();
#ifndef _WIN32
  if (!link_.empty()) unlink(link_.c_str());
#endif
}

#ifdef _WIN32

namespace {
bool BridgeCommand(const char* command) { return testing_support::SerialBridgeCommand(command); }
}  // namespace

bool SerialPeer::Open(int* port) {
  const char* com = std::getenv("DD_SERIAL_BRIDGE_COM");
  const char* bridge = std::getenv("DD_SERIAL_BRIDGE_PORT");
  if (!com || !bridge) return false;
  plat::SocketStartup();
  // A fresh line, whatever an earlier case left (a bridge without a control port has one).
  BridgeCommand("plug");
  handle_ = plat::TcpConnect("127.0.0.1", static_cast<uint16_t>(std::atoi(bridge)));
  if (handle_ == plat::kInvalidSocket) return false;
  *port = std::atoi(com);
  port_ = *port;
  return true;
}

void SerialPeer::Pace(int baud) {
  baud_ = baud;
  // The port number is part of the variable's name, so a call before Open would pace port 0.
  const std::string name = "DEVICEDRIVER_PACE_COM" + std::to_string(port_);
  testing_support::SetEnvironment(name.c_str(), baud > 0 ? std::to_string(baud).c_str() : nullptr);
}

bool SerialPeer::Write(const std::vector<uint8_t>& bytes) {
  // The wait comes before the send, so the bytes arrive late as on a real wire: 15 bytes at 9600
  // baud give 150000 / 9600 = 15, plus 1, so 16 ms.
  if (baud_ > 0) plat::SleepMs(static_cast<unsigned>(bytes.size() * 10 * 1000 / baud_ + 1));
  return handle_ != -1 && plat::SendAll(handle_, bytes.data(), bytes.size()) == 0;
}

int SerialPeer::Read(uint8_t* buffer, int size, unsigned timeout_ms) {
  if (handle_ == -1) return -1;
  int w = plat::WaitReadable(handle_, static_cast<int>(timeout_ms));
  if (w != 1) return w == 0 ? 0 : -1;
  int n = plat::Recv(handle_, buffer, static_cast<size_t>(size));
  // A readable socket that yields no bytes has been closed by its peer, so this is -1 and not the
  // 0 of a timeout.
  return n > 0 ? n : -1;
}

void SerialPeer::HangUp() {
  if (handle_ != -1) plat::CloseSocket(handle_);
  handle_ = -1;
}

bool SerialPeer::Unplug() { return BridgeCommand("unplug"); }
bool SerialPeer::Plug() { return BridgeCommand("plug"); }
bool SerialPeer::Stall() { return BridgeCommand("stall"); }
bool SerialPeer::Drain() { return BridgeCommand("drain"); }

#else

bool SerialPeer::Open(int* port) {
  static const int kPort = 7;
  link_ = "/tmp/dd-serial-peer-" + std::to_string(getpid());
  if (!Plug()) return false;
  testing_support::NameSerialDevice(kPort, link_);
  *port = kPort;
  port_ = *port;
  return true;
}

bool SerialPeer::Unplug() {
  unlink(link_.c_str());
  HangUp();
  return true;
}

bool SerialPeer::Plug() {
  // Clears the old link and pty first, because symlink fails when the name already exists.
  Unplug();
  if (!testing_support::OpenPty(&pty_)) return false;
  if (symlink(pty_.slave_path.c_str(), link_.c_str()) != 0) return false;
  handle_ = pty_.master;
  return true;
}

void SerialPeer::Pace(int baud) {
  baud_ = baud;
  const std::string name = "DEVICEDRIVER_PACE_COM" + std::to_string(port_);
  testing_support::SetEnvironment(name.c_str(), baud > 0 ? std::to_string(baud).c_str() : nullptr);
}

bool SerialPeer::Write(const std::vector<uint8_t>& bytes) {
  if (baud_ > 0) plat::SleepMs(static_cast<unsigned>(bytes.size() * 10 * 1000 / baud_ + 1));
  return handle_ != -1 && testing_support::PtyWrite(pty_, bytes);
}

int SerialPeer::Read(uint8_t* buffer, int size, unsigned timeout_ms) {
  if (handle_ == -1) return -1;
  std::vector<uint8_t> got =
      testing_support::PtyRead(pty_, static_cast<size_t>(size), static_cast<int>(timeout_ms));
  std::copy(got.begin(), got.end(), buffer);
  return static_cast<int>(got.size());
}

void SerialPeer::HangUp() {
  testing_support::ClosePty(&pty_);
  handle_ = -1;
}

bool SerialPeer::Stall() {
  // The descriptor stays open after a stall so that Drain can restart output through it; a second
  // stall reuses it.
  if (held_ < 0) held_ = open(pty_.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Held output is the line's, not the descriptor's: the driver's own writes stop with it.
  return held_ >= 0 && tcflow(held_, TCOOFF) == 0;
}

bool SerialPeer::Drain() {
  // With nothing held there is nothing to restart, which counts as success and lets the destructor
  // call this unconditionally.
  if (held_ < 0) return true;
  const bool ok = tcflow(held_, TCOON) == 0;
  close(held_);
  held_ = -1;
  return ok;
}

#endif

std::vector<uint8_t> SerialPeer::ReadFrame(unsigned timeout_ms) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t b;
  while (std::chrono::steady_clock::now() < deadline) {
    // One byte at a time, so whatever follows the closing FF FF stays on the line for the next
    // read. The 50 ms slices keep the deadline checked on a silent line.
    int n = Read(&b, 1, 50);
    if (n < 0) break;
    if (n == 0) continue;
    out.push_back(b);
    size_t k = out.size();
    if (k >= 2 && out[k - 1] == 0xFF && out[k - 2] == 0xFF) break;
  }
  return out;
}

std::vector<uint8_t> SerialPeer::ReadFor(unsigned timeout_ms) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    int n = Read(buf, sizeof buf, 50);
    if (n < 0) break;
    // A slice without data inserts nothing, and data does not end the loop: the full time is used
    // unless the line fails.
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace system_support
