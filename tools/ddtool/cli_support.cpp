/*
 * Parses numbers strictly and keeps one process-wide stop flag. The signal handler and RequestStop
 * set the flag, loops poll it through StopRequested, and it stays set until ResetStopRequest, so
 * an earlier request also ends the next loop.
 */
#include "cli_support.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace ddtool {

namespace {
std::atomic<bool> g_stop{false};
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
    // Tested before multiplying: `v` is at most 100000000 afterwards, so the largest result is
    // 100000000 * 16 + 15 = 1600000015, which fits a 32-bit long.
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
  // Written as !(v > 0) so that NaN, which strtod can return, is refused too.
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

}  // namespace ddtool
