/*
 * Opens raw pseudo-terminal pairs and moves bytes through the master end on POSIX. On Windows the
 * pair functions are stubs that report failure or do nothing, and a small TCP client sends
 * commands to the serial bridge instead. OpenPty files the slave descriptor under its master in a
 * map behind a mutex, and ClosePty takes it out again.
 */
#include "pty_support.h"

#if defined(_WIN32)

#include <cstdlib>

#include "platform/platform.h"

namespace testing_support {
Pty::~Pty() = default;
bool OpenPty(Pty*) { return false; }
bool PtyWrite(const Pty&, const std::vector<uint8_t>&) { return false; }
std::vector<uint8_t> PtyRead(const Pty&, size_t, int) { return {}; }
void ClosePty(Pty*) {}
void NameSerialDevice(int, const std::string&) {}

bool SerialBridgeCommand(const char* command) {
  const char* control = std::getenv("DD_SERIAL_BRIDGE_CONTROL");
  if (control == nullptr) return false;
  plat::Socket s = plat::TcpConnect("127.0.0.1", static_cast<uint16_t>(std::atoi(control)));
  if (s == plat::kInvalidSocket) return false;
  const std::string line = std::string(command) + "\n";
  // The chained conditions skip the later steps after a failure but still reach CloseSocket. Any
  // reply of at least one byte within 3 seconds counts as success.
  bool ok = plat::SendAll(s, line.data(), line.size()) == 0 && plat::WaitReadable(s, 3000) == 1;
  char reply[8];
  ok = ok && plat::Recv(s, reply, sizeof reply) > 0;
  plat::CloseSocket(s);
  return ok;
}
}  // namespace testing_support

#else

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace testing_support {

namespace {
// Slave descriptors kept open per master, so the line does not read as hung up before the
// driver has opened it.
std::mutex kept_lock;
std::map<int, int> kept;

// Raw mode turns off echo, line-end translation and control characters, so binary frames pass
// unchanged.
bool MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}
}  // namespace

bool OpenPty(Pty* pty) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return false;
  }
  // The name lies in static storage that a later ptsname call may overwrite, hence the copy into
  // slave_path below.
  const char* name = ptsname(master);
  if (name == nullptr) {
    close(master);
    return false;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || !MakeRaw(master) || !MakeRaw(slave)) {
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  pty->master = master;
  pty->slave_path = name;
  std::lock_guard<std::mutex> guard(kept_lock);
  kept[master] = slave;
  return true;
}

bool PtyWrite(const Pty& pty, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  // A write may take only part of the bytes, so each round goes on from done. The cap ends the
  // loop if write keeps returning 0.
  for (int rounds = 0; done < bytes.size() && rounds < 1000; ++rounds) {
    const ssize_t n = write(pty.master, bytes.data() + done, bytes.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

std::vector<uint8_t> PtyRead(const Pty& pty, size_t count, int timeout_ms) {
  std::vector<uint8_t> out;
  constexpr int kStepMs = 20;
  // waited counts poll steps, not clock time: with timeout_ms 2000 there are at most 100 rounds,
  // each reading up to 512 bytes.
  for (int waited = 0; out.size() < count && waited < timeout_ms; waited += kStepMs) {
    pollfd pf{pty.master, POLLIN, 0};
    if (poll(&pf, 1, kStepMs) <= 0) continue;
    uint8_t buffer[512];
    const size_t want = count - out.size() < sizeof buffer ? count - out.size() : sizeof buffer;
    const ssize_t n = read(pty.master, buffer, want);
    // End of file or an error stops the reading, and what arrived earlier is still returned.
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

Pty::~Pty() { ClosePty(this); }

void ClosePty(Pty* pty) {
  // master is -1 before opening and after closing, so the destructor does nothing after an
  // explicit close.
  if (pty->master < 0) return;
  int slave = -1;
  {
    // The entry goes before the master is closed: once closed, its number can be reused by an
    // OpenPty on another thread.
    std::lock_guard<std::mutex> guard(kept_lock);
    auto it = kept.find(pty->master);
    if (it != kept.end()) {
      slave = it->second;
      kept.erase(it);
    }
  }
  if (slave >= 0) close(slave);
  close(pty->master);
  pty->master = -1;
}

void NameSerialDevice(int port, const std::string& path) {
  const std::string variable = "DEVICEDRIVER_COM" + std::to_string(port);
  setenv(variable.c_str(), path.c_str(), 1);
}

bool SerialBridgeCommand(const char*) { return false; }

}  // namespace testing_support

#endif
