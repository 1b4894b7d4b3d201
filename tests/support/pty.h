// Pseudo-terminals standing in for a controller on a serial line (POSIX only), and setting
// environment variables on either system.
#pragma once

#include <cstddef>
#include <string>

#include "pty_support.h"

namespace testing_support {

// Sets (or, with nullptr, removes) an environment variable of this process.
void SetEnvironment(const char* name, const char* value);

// A pseudo-terminal pair, both ends raw (an object over the functions of pty_support.h). The test holds the master side and acts as the
// controller; the driver opens the slave by its path. On Windows Open() fails: there is none.
class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  static bool Supported();
  bool Open();
  const std::string& slave_path() const { return slave_path_; }
  // Bytes the controller sends to the driver. True when all were written.
  bool Write(const std::string& bytes);
  // Bytes the driver wrote, until `count` arrived or nothing came for `idle_ms`.
  std::string Read(size_t count, int idle_ms = 2000);
  // Hangs the line up: the driver's side then reads end of file and fails to write.
  void CloseMaster();

 private:
  Pty pty_;
  std::string slave_path_;
};

}  // namespace testing_support
