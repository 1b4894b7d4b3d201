/*
 * Finds the folder the tool runs from and the driver library's path beside it, and puts result
 * codes into words. ToolFolder asks the system for the executable's path and FolderOf cuts off the
 * file name; when the path cannot be had, FolderOf gets an empty text and answers with the current
 * folder.
 */
#include "driver_client.h"

#include <filesystem>
#include <system_error>

#include "path_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ddtool {

std::string ToolFolder() {
#ifdef _WIN32
  // The wide form, which a folder name outside the ANSI code page keeps; grown until the whole
  // path fits (a long path exceeds MAX_PATH).
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return FolderOf("");
    // A path that does not fit is cut and reported with n equal to the buffer size, so only a
    // smaller n proves that the whole path arrived.
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    if (self.size() >= 32768) return FolderOf("");
    self.resize(self.size() * 2);
  }
  const std::string path = ddloader::TextOf(fs::path(self));
#else
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
#endif
  return FolderOf(path);
}

std::string DefaultLibraryPath() { return ToolFolder() + LibraryFileName(); }

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) {
#ifdef _WIN32
    return ".\\";
#else
    return "./";
#endif
  }
  // The separator stays: "/opt/dd/ddtool" gives "/opt/dd/".
  return path.substr(0, cut + 1);
}

const char* ResultMeaning(int code) {
  switch (code) {
    case 0:
      return "success";
    case DD_RESULT_FAILED:
      return "failed, or not answered in time";
    case DD_RESULT_BAD_ADDRESS:
      return "screen address above 12";
    case -1:
      return "the socket library could not start";
    case -2:
      return "no request server on 127.0.0.1:2011";
    case -3:
      return "sending the request failed";
    case -4:
      return "no reply";
    case -5:
      return "reply incomplete";
    default:
      return "unknown result";
  }
}

}  // namespace ddtool
