// Log files for the tests of `ddtool log` and `ddtool watch`, written as the driver writes
// them: GBK bytes, CR LF line ends.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace ddtool::tool_tests {

inline std::string Gbk(const std::string& utf8) {
#ifdef _WIN32
  int wide =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), wide);
  int bytes = WideCharToMultiByte(936, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(936, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
#else
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string in = utf8;
  std::string out(utf8.size() * 2 + 8, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
#endif
}

inline std::string GbkLines(const std::vector<std::string>& utf8_lines) {
  std::string bytes;
  for (const auto& l : utf8_lines) bytes += Gbk(l) + "\r\n";
  return bytes;
}

}  // namespace ddtool::tool_tests
