#include "sim_link.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

#include "frame_decode.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace ddtool {

namespace {

using Clock = std::chrono::steady_clock;

// The driver pauses 100 ms after a send before it closes the connection; a connection that
// stays open longer than this is given up.
constexpr unsigned kTcpAnswerWaitMs = 3000;
// On a serial line the answer is complete when the line has been quiet this long after a
// whole frame.
constexpr unsigned kSerialQuietMs = 30;
constexpr size_t kReadChunk = 512;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class TcpLink : public SimLink {
 public:
  TcpLink(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
    plat::SocketStartup();
  }
  ~TcpLink() override { plat::SocketCleanup(); }

  bool Exchange(const std::vector<uint8_t>& frame, unsigned wait_ms,
                std::vector<std::vector<uint8_t>>* answers, std::string* error) override {
    (void)wait_ms;  // the driver ends every exchange by closing the connection
    plat::Socket s = plat::TcpConnect(host_.c_str(), port_);
    if (s == plat::kInvalidSocket) {
      *error = "cannot connect to " + host_ + ":" + std::to_string(port_);
      return false;
    }
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04u", static_cast<unsigned>(frame.size() % 10000));
    std::vector<uint8_t> wire(prefix, prefix + 4);
    wire.insert(wire.end(), frame.begin(), frame.end());
    if (plat::SendAll(s, wire.data(), wire.size()) != 0) {
      plat::CloseSocket(s);
      *error = "sending to " + host_ + ":" + std::to_string(port_) + " failed";
      return false;
    }
    FrameSplitter splitter;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTcpAnswerWaitMs);
    uint8_t buf[kReadChunk];
    for (;;) {
      int left = MsLeft(deadline);
      if (left == 0 || plat::WaitReadable(s, left) != 1) break;
      int n = plat::Recv(s, buf, sizeof buf);
      if (n <= 0) break;
      splitter.Feed(buf, static_cast<size_t>(n), answers);
    }
    plat::CloseSocket(s);
    return true;
  }

  std::string Describe() const override { return "tcp " + host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  uint16_t port_;
};

// A byte line (serial device or pseudo-terminal master): the reading side of an exchange.
class ByteLink : public SimLink {
 public:
  bool Exchange(const std::vector<uint8_t>& frame, unsigned wait_ms,
                std::vector<std::vector<uint8_t>>* answers, std::string* error) override {
    if (!PacedWrite(frame.data(), frame.size())) {
      *error = "writing to " + Describe() + " failed";
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    const size_t before = answers->size();
    uint8_t buf[kReadChunk];
    for (;;) {
      int left = MsLeft(deadline);
      if (left == 0) break;
      // Once a whole frame is in, only a short quiet spell more is waited for.
      if (answers->size() > before && splitter_.pending() == 0 &&
          left > static_cast<int>(kSerialQuietMs))
        left = static_cast<int>(kSerialQuietMs);
      int n = ReadSome(buf, sizeof buf, left);
      if (n < 0) break;
      if (n == 0) {
        if (answers->size() > before && splitter_.pending() == 0) break;
        continue;
      }
      splitter_.Feed(buf, static_cast<size_t>(n), answers);
    }
    return true;
  }

  void Pace(unsigned baud) override { baud_ = baud; }

 protected:
  virtual bool WriteAll(const uint8_t* data, size_t count) = 0;
  // Bytes read (> 0), 0 when none came within `timeout_ms`, -1 when the line failed.
  virtual int ReadSome(uint8_t* buffer, size_t size, int timeout_ms) = 0;

 private:
  // Hands the frame on in slices of about 5 ms on the wire, each once its bits' time has passed,
  // so that the far end gets it as from a real line and the write ends when its last byte has.
  bool PacedWrite(const uint8_t* data, size_t count) {
    if (baud_ == 0) return WriteAll(data, count);
    const size_t slice = baud_ / 10 / 200 > 0 ? baud_ / 10 / 200 : 1;
    auto wire = Clock::now();
    for (size_t done = 0; done < count;) {
      const size_t n = count - done < slice ? count - done : slice;
      wire += std::chrono::microseconds(static_cast<long long>(n) * 10 * 1000000 / baud_);
      for (auto now = Clock::now(); now < wire; now = Clock::now())
        std::this_thread::sleep_for(std::max<Clock::duration>(wire - now, std::chrono::milliseconds(1)));
      if (!WriteAll(data + done, n)) return false;
      done += n;
    }
    return true;
  }
  FrameSplitter splitter_;  // bytes of a frame cut by the end of one exchange stay for the next
  unsigned baud_ = 0;
};

#ifdef _WIN32

class WinSerialLink : public ByteLink {
 public:
  WinSerialLink(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~WinSerialLink() override { CloseHandle(h_); }
  std::string Describe() const override { return "serial " + name_; }

 protected:
  bool WriteAll(const uint8_t* data, size_t count) override {
    size_t done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!WriteFile(h_, data + done, static_cast<DWORD>(count - done), &n, nullptr) || n == 0)
        return false;
      done += n;
    }
    return true;
  }
  int ReadSome(uint8_t* buffer, size_t size, int timeout_ms) override {
    // Returns as soon as one byte is there, or after the whole wait.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 1);
    SetCommTimeouts(h_, &t);
    DWORD n = 0;
    if (!ReadFile(h_, buffer, static_cast<DWORD>(size), &n, nullptr)) return -1;
    return static_cast<int>(n);
  }

 private:
  HANDLE h_;
  std::string name_;
};

#else

class FdLink : public ByteLink {
 public:
  FdLink(int fd, int keep_fd, std::string description)
      : fd_(fd), keep_fd_(keep_fd), description_(std::move(description)) {}
  ~FdLink() override {
    close(fd_);
    if (keep_fd_ >= 0) close(keep_fd_);
  }
  std::string Describe() const override { return description_; }

 protected:
  bool WriteAll(const uint8_t* data, size_t count) override {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (done < count) {
      ssize_t n = write(fd_, data + done, count - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && MsLeft(deadline) > 0) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 50);
        continue;
      }
      return false;
    }
    return true;
  }
  int ReadSome(uint8_t* buffer, size_t size, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    ssize_t n = read(fd_, buffer, size);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // A pseudo-terminal master reads EIO while no one holds the slave: not yet a failure.
    if (n < 0 && errno == EIO && keep_fd_ >= 0) return 0;
    return -1;
  }

 private:
  int fd_;
  int keep_fd_;  // the slave end we keep open, so the line never reads as hung up
  std::string description_;
};

bool MakeRaw(int fd, bool set_speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  if (set_speed) {
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
  }
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

#endif

}  // namespace

std::unique_ptr<SimLink> OpenTcpLink(const std::string& host, uint16_t port) {
  return std::make_unique<TcpLink>(host, port);
}

std::unique_ptr<SimLink> OpenSerialLink(const std::string& device, std::string* error) {
#ifdef _WIN32
  std::string name = device;
  if (name.rfind("\\\\.\\", 0) != 0 && (name.rfind("COM", 0) == 0 || name.rfind("com", 0) == 0))
    name = "\\\\.\\" + name;
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error =
        "cannot open serial device " + device + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(h, &dcb);
  dcb.BaudRate = CBR_38400;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  SetCommState(h, &dcb);
  return std::make_unique<WinSerialLink>(h, device);
#else
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open serial device " + device + ": " + std::strerror(errno);
    return nullptr;
  }
  if (isatty(fd)) MakeRaw(fd, true);
  return std::make_unique<FdLink>(fd, -1, "serial " + device);
#endif
}

std::unique_ptr<SimLink> OpenPtyLink(std::string* slave_path, std::string* error) {
#ifdef _WIN32
  (void)slave_path;
  *error = "--pty needs a system with pseudo-terminals; use --serial COMn or --tcp";
  return nullptr;
#else
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  const char* name = ptsname(fd);
  if (!name) {
    *error = "cannot name the pseudo-terminal";
    close(fd);
    return nullptr;
  }
  *slave_path = name;
  // Both ends raw before any byte flows: a cooked line would eat most of a frame.
  MakeRaw(fd, false);
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) MakeRaw(slave, true);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<FdLink>(fd, slave, "pty " + *slave_path);
#endif
}

}  // namespace ddtool
