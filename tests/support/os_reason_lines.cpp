/*
 * Finds a log line by its prefix and splits it around fixed byte marks into its own text, the
 * system's code and the system's message.
 */
#include "os_reason_lines.h"

#include <cstdlib>

namespace testing_support {

OsReasonParts SplitOsReason(const std::string& message) {
  OsReasonParts parts;
  // GBK bytes of "，系统错误[" and "]："; the message ends at the line's end.
  const std::string mark = "\xA3\xAC\xCF\xB5\xCD\xB3\xB4\xED\xCE\xF3[";
  const std::string close = "]\xA3\xBA";
  // The last mark counts, so an earlier one inside the line's own text stays in before.
  const size_t at = message.rfind(mark);
  if (at == std::string::npos) return parts;
  const size_t digits = at + mark.size();
  const size_t end = message.find(close, digits);
  if (end == std::string::npos || end == digits) return parts;
  for (size_t i = digits; i < end; ++i)
    if ((message[i] < '0' || message[i] > '9') && !(i == digits && message[i] == '-')) return parts;
  parts.found = true;
  parts.before = message.substr(0, at);
  // strtol stops at the closing bracket, so the digits need no copy: "[5]" gives 5.
  parts.code = std::strtol(message.c_str() + digits, nullptr, 10);
  parts.message = message.substr(end + close.size());
  return parts;
}

std::string MessageStarting(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return std::string();
  size_t end = log.find('\n', at);
  if (end == std::string::npos) end = log.size();
  if (end > at && log[end - 1] == '\r') --end;
  return log.substr(at, end - at);
}

bool EndsWithOsReason(const std::string& log, const std::string& text) {
  const OsReasonParts reason = SplitOsReason(MessageStarting(log, text));
  // Equality refuses a line where more text stands between the given text and the reason.
  return reason.found && reason.before == text && reason.code != 0 && !reason.message.empty();
}

}  // namespace testing_support
