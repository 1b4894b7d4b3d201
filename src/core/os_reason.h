// The system's reason at the end of a log line that reports a failed system call, one form for
// every such line: the line's own text, then "，系统错误[<code>]：<the system's message>" (the
// message in the system's ANSI code page on Windows). Composed in place, allocating nothing, so
// that a line written when memory has run out can still carry it.
#pragma once

#include <cstddef>

namespace dd {

class OsReason {
 public:
  // The reason kept for the calling thread's last failed platform call (plat::LastOsError):
  // take it right after that call, before anything else that may fail. A failure with no
  // system call behind it (code 0) gives an empty text, so the line stays as it was.
  OsReason();
  explicit OsReason(int code);
  int code() const { return code_; }
  const char* c_str() const { return text_; }

 private:
  int code_;
  char text_[320];
};

// The text's fixed part, for the tool and tests: what comes after the line's own text.
inline constexpr const char* kOsReasonMark = "，系统错误[";

}  // namespace dd
