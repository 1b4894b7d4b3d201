// Serial ports on POSIX terminals. Port n is /dev/ttyS<n-1>, or the device that the environment
// variable DEVICEDRIVER_COM<n> names (a USB adapter, a pseudo-terminal in tests). The line runs
// raw and non-blocking; whatever the line holds is read in one call into a small buffer and
// handed out one byte at a time, and the reader waits for the next byte in poll().
#include "platform/serial.h"
#include "platform/serial_pacer.h"
#include "platform/os_error_keep.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace plat {

namespace {

constexpr size_t kReadBatch = 64;

struct PortState {
  std::mutex state_lock;  // open / close / configure, and the reader's buffer
  std::mutex write_lock;  // one frame at a time on the wire
  int fd = -1;
  unsigned char buffer[kReadBatch] = {};
  size_t next = 0;
  size_t filled = 0;
};

// Constant-initialised: the library entry starts the serial links from an ELF constructor,
// which may run before this file's dynamic initialisers would.
constinit PortState g_ports[kSerialLastPort + 1];

}  // namespace

std::string SerialDevicePath(int port) {
  if (!SerialPortInRange(port)) return std::string();
  std::string variable = "DEVICEDRIVER_COM" + std::to_string(port);
  const char* named = getenv(variable.c_str());
  if (named != nullptr && named[0] != '\0') return named;
  return "/dev/ttyS" + std::to_string(port - 1);
}

namespace {
// A serial result that a failed system call caused, with that call's errno kept for
// LastOsError (EIO when the call left none, as a read of 0 bytes on a hung-up line).
int SystemFailure(int result) {
  KeepOsError(errno != 0 ? errno : EIO);
  return result;
}
// A serial result with no system call behind it.
int OwnFailure(int result) {
  KeepOsError(0);
  return result;
}
}  // namespace

int SerialOpen(int port) {
  if (!SerialPortInRange(port)) return OwnFailure(kSerialBadPort);
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  // Two readers on one line would split its bytes between them.
  if (p.fd >= 0) return OwnFailure(kSerialPortInUse);
  std::string path = SerialDevicePath(port);
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemFailure(kSerialOpenFailed);
  // The same device under another port number, or in another process: an advisory lock
  // tells (it holds for root too, unlike TIOCEXCL). It goes with the descriptor.
  // A device that cannot be locked at all is used unlocked.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    SystemFailure(0);
    close(fd);
    return kSerialPortInUse;
  }
  p.fd = fd;
  p.next = p.filled = 0;
  LoadSerialPacing(port);
  return 0;
}

int SerialConfigure(int port, int baud_code, int mode) {
  if (!SerialPortInRange(port)) return OwnFailure(kSerialBadPort);
  if (baud_code != kSerialBaud38400 || mode != kSerialMode8N1)
    return OwnFailure(kSerialBadSettings);
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.fd < 0) return OwnFailure(kSerialNotOpen);
  termios tio{};
  if (tcgetattr(p.fd, &tio) != 0) return SystemFailure(kSerialBadSettings);
  // Raw: no echo, no line editing, no CR/LF translation; a cooked line eats frame bytes.
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 1 with the non-blocking descriptor: an empty line reads EAGAIN. (VMIN 0 would read
  // 0 there, which could not be told from a hang-up.)
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B38400) != 0 || cfsetospeed(&tio, B38400) != 0)
    return SystemFailure(kSerialBadSettings);
  if (tcsetattr(p.fd, TCSANOW, &tio) != 0) return SystemFailure(kSerialBadSettings);
  // Raise DTR and RTS for adapters that want them; a pseudo-terminal has no modem lines and
  // refuses, which is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(p.fd, TIOCMBIS, &lines);
  tcflush(p.fd, TCIOFLUSH);
  p.next = p.filled = 0;
  return 0;
}

int SerialReadByte(int port) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.fd < 0) return OwnFailure(kSerialNotOpen);
  if (p.next < p.filled) return p.buffer[p.next++];
  ssize_t n;
  do {
    n = read(p.fd, p.buffer, sizeof(p.buffer));
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    p.filled = static_cast<size_t>(n);
    p.next = 1;
    return p.buffer[0];
  }
  p.next = p.filled = 0;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSerialNoByte;
  // 0 is a hang-up (the other end of a pseudo-terminal closed; a modem dropped carrier);
  // EIO says the same on a terminal whose other side is gone.
  if (n == 0) errno = EIO;
  return SystemFailure(kSerialError);
}

int SerialWaitByte(int port, int timeout_ms) {
  if (!SerialPortInRange(port)) return kSerialBadPort;
  PortState& p = g_ports[port];
  int fd;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    if (p.fd < 0) return OwnFailure(kSerialNotOpen);
    if (p.next < p.filled) return 0;
    fd = p.fd;
  }
  // The wait holds no lock: writers of the port go on meanwhile. Only the reader closes the
  // port, so the descriptor stays valid for the wait.
  pollfd pf{fd, POLLIN, 0};
  const int r = poll(&pf, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) return errno == EINTR ? kSerialNoByte : SystemFailure(kSerialError);
  if (r == 0) return kSerialNoByte;
  // Bytes still waiting on a line that hung up are read first; the read after them fails.
  if (pf.revents & POLLIN) return 0;
  errno = (pf.revents & POLLNVAL) ? EBADF : EIO;
  return SystemFailure(kSerialError);
}

namespace {

// Writes the whole block to the descriptor, waiting a bounded time for room (see SerialWrite).
int WriteAll(int fd, const unsigned char* bytes, int count) {
  int written = 0;
  int stalled_ms = 0;
  while (written < count) {
    ssize_t n = write(fd, bytes + written, static_cast<size_t>(count - written));
    if (n > 0) {
      written += static_cast<int>(n);
      stalled_ms = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalled_ms < kSerialWriteStallMs) {
      // The output queue is full: wait for room, a bounded time.
      pollfd pf{fd, POLLOUT, 0};
      constexpr int kStep = 50;
      int r = poll(&pf, 1, kStep);
      if (r < 0 && errno != EINTR) return SystemFailure(kSerialError);
      if (r > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        errno = (pf.revents & POLLNVAL) ? EBADF : EIO;
        return SystemFailure(kSerialError);
      }
      if (r == 0) stalled_ms += kStep;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && written == 0)
      return SystemFailure(kSerialStalled);
    if (n == 0) errno = EIO;
    return SystemFailure(kSerialError);
  }
  return written;
}

}  // namespace

int SerialWrite(int port, const void* data, int count) {
  if (!SerialPortInRange(port)) return OwnFailure(kSerialBadPort);
  if (count < 0 || (data == nullptr && count > 0)) return OwnFailure(kSerialError);
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  int fd;
  {
    std::lock_guard<std::mutex> guard(p.state_lock);
    fd = p.fd;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (SerialPaced(port)) {
    return PacedSerialWrite(port, bytes, count, [fd](const unsigned char* b, int n) {
      return fd < 0 ? static_cast<int>(kSerialNotOpen) : WriteAll(fd, b, n);
    });
  }
  if (fd < 0) return kSerialNotOpen;
  return WriteAll(fd, bytes, count);
}

void SerialClose(int port) {
  if (!SerialPortInRange(port)) return;
  PortState& p = g_ports[port];
  std::lock_guard<std::mutex> writing(p.write_lock);
  std::lock_guard<std::mutex> guard(p.state_lock);
  if (p.fd >= 0) close(p.fd);
  p.fd = -1;
  p.next = p.filled = 0;
}

// Reads and writes here never leave an I/O pending: nothing is ever cancelled.
void SetCancelledIoWaitForTests(CancelledIoWait) {}

}  // namespace plat
