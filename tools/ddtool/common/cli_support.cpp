/*
 * Supplies the subcommands with strict number parsing, a stop flag and a stream buffer for
 * standard output. Signal handlers and RequestStop only set the flag, and loops poll it through
 * StopRequested. OutputBuffer collects bytes and hands them to an OutputTarget: unchanged for a
 * file or pipe, converted to UTF-16 for a console, with a character cut at the end of a flush kept
 * for the next one.
 */
#include "cli_support.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "path_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ddtool {

namespace {
std::atomic<bool> g_stop{false};
// Does nothing but store to an atomic, since little else is allowed in a signal handler.
extern "C" void OnStopSignal(int) { g_stop = true; }
}  // namespace

bool ParseLong(const std::string& text, long* value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  int base = 10;
  // Needs a digit after the prefix: a bare "0x" stays decimal and then fails at the x.
  if (text.size() > i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  long v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // Tested before multiplying, so v stays at or below 100000000 * 16 + 15 = 1600000015 and
    // cannot overflow a 32-bit long.
    if (v > 100000000L) return false;  // far beyond anything the tool takes
    v = v * base + d;
  }
  *value = negative ? -v : v;
  return true;
}

bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // !(v > 0) also turns away NaN, and the limit of 31536000 seconds turns away infinity.
  if (!end || *end != '\0' || !(v > 0) || v > 86400.0 * 365) return false;
  *value = v;
  return true;
}

std::string FormatSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

void InstallStopHandler() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() { return g_stop.load(); }
void RequestStop() { g_stop = true; }
void ResetStopRequest() { g_stop = false; }

// Returns how many leading bytes can be converted now. For 41 E4 BD it steps back over BD, finds
// the lead E4 wanting three bytes with two present, and returns 1.
size_t WholeCharacters(std::string_view bytes) {
  // Back over at most three continuation bytes to the lead of the last character.
  size_t i = bytes.size();
  size_t continuations = 0;
  while (i > 0 && continuations < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuations;
  }
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  const size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                                                       : 0;
  // A lead still waiting for bytes holds back; anything else (whole, or no UTF-8) goes now.
  if (length > continuations + 1) return i - 1;
  return bytes.size();
}

// target must not be null, which StandardTarget can return. console_ reads target_, so target_ has
// to be declared before it in the class.
OutputBuffer::OutputBuffer(std::unique_ptr<OutputTarget> target)
    : target_(std::move(target)), console_(target_->IsConsole()) {
  setp(buffer_, buffer_ + sizeof buffer_);
}

OutputBuffer::~OutputBuffer() { Flush(true); }

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
  if (!Flush(false)) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int OutputBuffer::sync() { return Flush(false) ? 0 : -1; }

bool OutputBuffer::Flush(bool final) {
  std::string bytes = std::move(pending_);
  pending_.clear();
  bytes.append(pbase(), static_cast<size_t>(pptr() - pbase()));
  // Reset before writing: bytes whose write fails are dropped, not sent again by a later flush.
  setp(buffer_, buffer_ + sizeof buffer_);
  if (bytes.empty()) return true;
  if (!console_) return target_->WriteBytes(bytes);
  // Only the destructor passes final; it hands on the bytes of a cut-off character instead of
  // holding them back.
  const size_t whole = final ? bytes.size() : WholeCharacters(bytes);
  pending_ = bytes.substr(whole);
  const std::u16string text = ddloader::Utf8ToUtf16(std::string_view(bytes).substr(0, whole));
  return text.empty() || target_->WriteText(text);
}

#ifdef _WIN32
namespace {

class HandleTarget : public OutputTarget {
 public:
  explicit HandleTarget(HANDLE h) : h_(h) {
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, which sends those through WriteBytes.
    console_ = h_ != nullptr && h_ != INVALID_HANDLE_VALUE && GetConsoleMode(h_, &mode) != 0;
  }
  bool IsConsole() const override { return console_; }
  bool WriteText(std::u16string_view text) override {
    // The console may take fewer characters than given: the rest goes on.
    while (!text.empty()) {
      DWORD written = 0;
      // Zero characters written counts as failure, otherwise this loop could run forever.
      if (!WriteConsoleW(h_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
          written == 0)
        return false;
      text.remove_prefix(std::min<size_t>(written, text.size()));
    }
    return true;
  }
  bool WriteBytes(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
          written == 0)
        return false;
      bytes.remove_prefix(std::min<size_t>(written, bytes.size()));
    }
    return true;
  }

 private:
  // Borrowed from GetStdHandle; this class never closes it.
  HANDLE h_;
  bool console_ = false;
};

}  // namespace
#endif

std::unique_ptr<OutputTarget> StandardTarget(int stream) {
#ifdef _WIN32
  const HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;  // no such stream: leave it
  return std::make_unique<HandleTarget>(h);
#else
  (void)stream;
  return nullptr;
#endif
}

}  // namespace ddtool
