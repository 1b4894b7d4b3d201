#include "file_links.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testing_support {

namespace fs = std::filesystem;

bool MakeSymbolicLink(const std::string& folder, const std::string& name,
                      const std::string& target) {
  const fs::path link = fs::path(folder) / name;
#ifdef _WIN32
  // Under Wine: /bin/ln, run in the folder so that neither path needs its Unix form.
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string command = "ln -s \"" + target + "\" \"" + name + "\"";
  if (CreateProcessA("Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     folder.c_str(), &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  // Wine's handle of a Unix program does not follow it to its end: wait for the link itself.
  std::error_code ec;
  for (int i = 0; i < 250 && !fs::exists(link, ec); ++i) Sleep(20);
  if (fs::exists(link, ec)) return true;
  // Windows itself: a link of its own kind, where this user may make one.
  std::string windows_target = target;
  for (char& c : windows_target)
    if (c == '/') c = '\\';
  CreateSymbolicLinkA(link.string().c_str(), windows_target.c_str(), 0);
  return fs::exists(link, ec);
#else
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec && fs::is_symlink(fs::symlink_status(link, ec));
#endif
}

}  // namespace testing_support
