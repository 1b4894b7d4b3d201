// Helpers shared by the fuzz targets: exact-size input copies, a private temporary folder for
// the tables and the log, and clean-up of the queues between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fuzz_support {

// The input in a heap block of exactly `size` bytes, so that a read past its end is caught by
// AddressSanitizer (libFuzzer's own buffer may have slack behind it).
std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, size_t size);

// A folder of this process under $TMPDIR (or /tmp), made on first use and removed at exit,
// with its trailing separator. DD_FUZZ_KEEP=1 keeps it and prints its path.
const std::string& Folder();
void WriteFile(const std::string& path, const void* data, size_t size);

// Zeroes DeviceTables, points them at Folder() and empties the queues (LogLevel 0).
void ResetTablesForFuzzing();

// Removes every entry of every queue (closing its event), so the next input starts empty.
void DrainQueues();

// Deletes the log files every `every` calls, so long runs at LogLevel 2 do not fill the disk.
void TrimLogs(unsigned every);

// Reports a broken property and aborts, which libFuzzer records as a crash.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzz_support

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) ::fuzz_support::Fail(__FILE__ ": check failed: " #cond);      \
  } while (0)
