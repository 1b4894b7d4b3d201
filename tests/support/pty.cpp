#include "pty.h"

#include <cstdlib>

#ifdef _WIN32

namespace testing_support {

void SetEnvironment(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

PseudoTerminal::~PseudoTerminal() = default;
bool PseudoTerminal::Supported() { return false; }
bool PseudoTerminal::Open() { return false; }
bool PseudoTerminal::Write(const std::string&) { return false; }
std::string PseudoTerminal::Read(size_t, int) { return std::string(); }
void PseudoTerminal::CloseMaster() {}

}  // namespace testing_support

#else

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

void SetEnvironment(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

namespace {
bool MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}
}  // namespace

PseudoTerminal::~PseudoTerminal() {
  CloseMaster();
  if (slave_ >= 0) close(slave_);
}

bool PseudoTerminal::Supported() { return true; }

bool PseudoTerminal::Open() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return false;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
  const char* name = ptsname(master_);
  if (name == nullptr) return false;
  slave_path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return false;
  // Raw before any byte flows: a cooked line would echo, translate CR and eat control bytes.
  return MakeRaw(slave_) && MakeRaw(master_);
}

bool PseudoTerminal::Write(const std::string& bytes) {
  size_t done = 0;
  for (int attempt = 0; attempt < 10000 && done < bytes.size(); ++attempt) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return done == bytes.size();
}

std::string PseudoTerminal::Read(size_t count, int idle_ms) {
  std::string got;
  char buffer[4096];
  while (got.size() < count && master_ >= 0) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, idle_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    size_t want = count - got.size() < sizeof(buffer) ? count - got.size() : sizeof(buffer);
    ssize_t n = read(master_, buffer, want);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void PseudoTerminal::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

}  // namespace testing_support

#endif
