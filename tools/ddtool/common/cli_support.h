// Small helpers shared by the subcommands: strict number parsing, the stop request that
// Ctrl+C or a termination signal sets, so bounded loops end cleanly, and the way the tool's
// output reaches a Windows console.
#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace ddtool {

// The whole text as an integer: decimal, or hexadecimal after 0x; an optional leading minus.
bool ParseLong(const std::string& text, long* value);
// A positive number of seconds, fractions allowed.
bool ParseSeconds(const std::string& text, double* value);
// "30" or "2.5".
std::string FormatSeconds(double seconds);

// Makes SIGINT and SIGTERM set the stop request instead of ending the process at once.
void InstallStopHandler();
bool StopRequested();
// Sets the request as a signal would, and clears it (tests end a running loop this way).
void RequestStop();
void ResetStopRequest();

// Where one of the tool's output streams goes. A console takes UTF-16 text (WriteConsoleW),
// which it shows right on every Windows whatever its code page: bytes would be read in the
// console's code page, and before Windows 8 a console switched to UTF-8 (65001) reports
// characters, not bytes, as written, so the C library's writes come out cut or repeated. A pipe
// or a file takes the tool's UTF-8 bytes as they are.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  // Asked once, when the stream is set up.
  virtual bool IsConsole() const = 0;
  // All of it, or false.
  virtual bool WriteText(std::u16string_view text) = 0;
  virtual bool WriteBytes(std::string_view bytes) = 0;
};

// A stream buffer that takes the tool's UTF-8 and hands it to its target: to a console as
// UTF-16 in pieces of whole characters (one split between two flushes waits for its end;
// bytes that are no UTF-8 show as U+FFFD), to anything else as the bytes it was given.
class OutputBuffer : public std::streambuf {
 public:
  // The most a console gets in one write, in UTF-16 units: the buffer holds 4096 bytes, far
  // below what Windows 7's console refuses (a write that does not fit its 64 KiB buffer).
  static constexpr size_t kConsolePiece = 4096 + 3;

  explicit OutputBuffer(std::unique_ptr<OutputTarget> target);
  ~OutputBuffer() override;  // flushes; an unfinished character ends as U+FFFD
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  bool console() const { return console_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Flush(bool final);

  std::unique_ptr<OutputTarget> target_;
  bool console_;
  char buffer_[4096];    // see kConsolePiece
  std::string pending_;  // the start of a character the next flush completes
};

// The target of the process's standard output (1) or standard error (2): Windows asks
// GetConsoleMode of the handle, which only a console answers. Null elsewhere, where the
// streams stay as they are.
std::unique_ptr<OutputTarget> StandardTarget(int stream);

// The length of the start of `bytes` that ends on a whole UTF-8 character: all of it but a
// last character whose bytes are not all there yet.
size_t WholeCharacters(std::string_view bytes);

}  // namespace ddtool
