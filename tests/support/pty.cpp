/*
 * Wraps one Pty in an object. Open must succeed before Write or Read can move bytes; both use the
 * master descriptor, which CloseMaster or the destructor releases.
 */
#include "pty.h"

#include <cstdlib>

namespace testing_support {

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

PseudoTerminal::~PseudoTerminal() { CloseMaster(); }

bool PseudoTerminal::Supported() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

bool PseudoTerminal::Open() {
  if (!OpenPty(&pty_)) return false;
  slave_path_ = pty_.slave_path;
  return true;
}

bool PseudoTerminal::Write(const std::string& bytes) {
  return PtyWrite(pty_, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::string PseudoTerminal::Read(size_t count, int idle_ms) {
  std::string got;
  // Each round asks only for what is still missing and gets a fresh wait of idle_ms. An empty
  // chunk ends it with a short result.
  while (got.size() < count) {
    std::vector<uint8_t> more = PtyRead(pty_, count - got.size(), idle_ms);
    if (more.empty()) break;
    got.append(more.begin(), more.end());
  }
  return got;
}

void PseudoTerminal::CloseMaster() { ClosePty(&pty_); }

}  // namespace testing_support
