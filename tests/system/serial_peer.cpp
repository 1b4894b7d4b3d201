#include "serial_peer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace system_support {

SerialPeer::~SerialPeer() { HangUp(); }

#ifdef _WIN32

bool SerialPeer::Open(int* port) {
  const char* com = std::getenv("DD_SERIAL_BRIDGE_COM");
  const char* bridge = std::getenv("DD_SERIAL_BRIDGE_PORT");
  if (!com || !bridge) return false;
  plat::SocketStartup();
  handle_ = plat::TcpConnect("127.0.0.1", static_cast<uint16_t>(std::atoi(bridge)));
  if (handle_ == plat::kInvalidSocket) return false;
  *port = std::atoi(com);
  return true;
}

bool SerialPeer::Write(const std::vector<uint8_t>& bytes) {
  return handle_ != -1 && plat::SendAll(handle_, bytes.data(), bytes.size()) == 0;
}

int SerialPeer::Read(uint8_t* buffer, int size, unsigned timeout_ms) {
  if (handle_ == -1) return -1;
  int w = plat::WaitReadable(handle_, static_cast<int>(timeout_ms));
  if (w != 1) return w == 0 ? 0 : -1;
  int n = plat::Recv(handle_, buffer, static_cast<size_t>(size));
  return n > 0 ? n : -1;
}

void SerialPeer::HangUp() {
  if (handle_ != -1) plat::CloseSocket(handle_);
  handle_ = -1;
}

#else

bool SerialPeer::Open(int* port) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const char* slave = ptsname(fd);
  if (!slave) {
    close(fd);
    return false;
  }
  // Raw on the slave side too, before the driver opens it, so no byte is cooked on the way.
  int s = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s >= 0) {
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    close(s);
  }
  static const int kPort = 7;
  char name[32];
  std::snprintf(name, sizeof name, "DEVICEDRIVER_COM%d", kPort);
  setenv(name, slave, 1);
  handle_ = fd;
  *port = kPort;
  return true;
}

bool SerialPeer::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (handle_ != -1 && done < bytes.size()) {
    ssize_t n = write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

int SerialPeer::Read(uint8_t* buffer, int size, unsigned timeout_ms) {
  if (handle_ == -1) return -1;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout_ms));
  if (r <= 0) return r == 0 ? 0 : -1;
  ssize_t n = read(static_cast<int>(handle_), buffer, static_cast<size_t>(size));
  return n > 0 ? static_cast<int>(n) : -1;
}

void SerialPeer::HangUp() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  handle_ = -1;
}

#endif

std::vector<uint8_t> SerialPeer::ReadFrame(unsigned timeout_ms) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t b;
  while (std::chrono::steady_clock::now() < deadline) {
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
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace system_support
