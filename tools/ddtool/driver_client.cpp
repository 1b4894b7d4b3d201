/*
 * Locates the driver's shared library, loads it at run time and binds its exports to typed
 * function pointers, with one branch for Windows and one for other systems. The default path is
 * built from the running executable's folder. The pointers in a DriverLibrary may be called only
 * after LoadDriverLibrary has returned true.
 */
#include "driver_client.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ddtool {

namespace {

void* Symbol(void* handle, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return dlsym(handle, name);
#endif
}

// T is deduced from the field passed in, so the signature and calling convention come from
// DriverLibrary. A missing export leaves a null pointer, which the caller has to test.
template <typename T>
void Resolve(void* handle, const char* name, T* out) {
  *out = reinterpret_cast<T>(Symbol(handle, name));
}

}  // namespace

std::string LibraryFileName() {
#ifdef _WIN32
  return "DeviceDriver.dll";
#else
  return "libDeviceDriver.so";
#endif
}

std::string ToolFolder() {
#ifdef _WIN32
  char self[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, n);
#else
  std::error_code ec;
  // A link that cannot be read leaves the path empty, and FolderOf then yields the current folder.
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
  // The separator is kept so that a file name can be appended directly: "/opt/dd/ddtool" gives
  // "/opt/dd/".
  return path.substr(0, cut + 1);
}

bool LoadDriverLibrary(const std::string& path, DriverLibrary* lib, std::string* error) {
  std::error_code ec;
  // An absolute path, so the loader never searches its own folders for a bare file name.
  const std::string full = fs::absolute(fs::path(path), ec).string();
  if (ec || !fs::is_regular_file(full, ec)) {
    *error = "no library file at " + path;
    return false;
  }
  lib->path = full;
#ifdef _WIN32
  lib->handle = LoadLibraryA(full.c_str());
  if (!lib->handle) {
    *error = "cannot load " + full + " (error " + std::to_string(GetLastError()) +
             "): not a 32-bit Windows DLL?";
    return false;
  }
#else
  // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
  // keeps the library's symbols from satisfying references in libraries loaded later.
  lib->handle = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) {
    // dlerror clears the message as it returns it, so it is called once and the result kept.
    const char* why = dlerror();
    *error = "cannot load " + full + ": " + (why ? why : "unknown reason");
    return false;
  }
#endif
  Resolve(lib->handle, "OpenDevice", &lib->OpenDevice);
  Resolve(lib->handle, "CloseDevice", &lib->CloseDevice);
  Resolve(lib->handle, "GetDeviceStatus", &lib->GetDeviceStatus);
  Resolve(lib->handle, "ShowCallInfo", &lib->ShowCallInfo);
  // The four are tested together after all lookups, so the message names the whole set. On this
  // failure `handle` and `path` stay filled in.
  if (!lib->OpenDevice || !lib->CloseDevice || !lib->GetDeviceStatus || !lib->ShowCallInfo) {
    *error = full +
             " lacks one of the exports OpenDevice, CloseDevice, GetDeviceStatus, "
             "ShowCallInfo";
    return false;
  }
  return true;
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
