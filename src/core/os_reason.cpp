/*
 * Turns an error code into bounded log text, with a fixed message when the system has none.
 */
#include "core/os_reason.h"

#include <cstdio>

#include "platform/platform.h"

namespace dd {

OsReason::OsReason() : OsReason(plat::LastOsError()) {}

OsReason::OsReason(int code) : code_(code) {
  text_[0] = '\0';
  if (code == 0) return;
  char message[256];
  if (plat::OsErrorText(code, message, sizeof message) == 0)
    std::snprintf(message, sizeof message, "%s", "未知错误");
  // A message too long for the buffer is cut, still terminated.
  std::snprintf(text_, sizeof text_, "%s%d]：%s", kOsReasonMark, code, message);
}

}  // namespace dd
