// Reading the system's reason off the end of a log line: "<the line's own text>，系统错误[<n>]：
// <the system's message>". Written here from the form itself, not with the driver's formatter.
#pragma once

#include <string>

namespace testing_support {

struct OsReasonParts {
  bool found = false;
  std::string before;   // the line's own text
  long code = 0;        // the system's code
  std::string message;  // the system's message
};

// The reason at the end of `message` (a log message without its stamp); found false when the
// message has none.
OsReasonParts SplitOsReason(const std::string& message);

// The first message in `log` (a log file's bytes, or several) that begins with `prefix`, from
// the prefix to the end of its line; empty when there is none.
std::string MessageStarting(const std::string& log, const std::string& prefix);

// Whether the first message of `log` that begins with `text` is exactly `text` followed by a
// system's reason with a code other than 0 and a message of its own.
bool EndsWithOsReason(const std::string& log, const std::string& text);

}  // namespace testing_support
