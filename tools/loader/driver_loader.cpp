/*
 * Finds the driver library on disk, loads it through the system's loader and turns its exports
 * into typed function pointers. LoadDriverLibrary fills the caller's DriverLibrary in steps, path,
 * handle, then pointers, and stops at the first failure with a text in `error`. Failures come back
 * as return values, and the file system calls report through an error_code.
 */
#include "driver_loader.h"

#include <filesystem>
#include <system_error>

#include "path_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

namespace ddloader {

namespace {

// T is deduced from the field passed in, so the cast takes its signature and calling convention
// from DriverLibrary; nothing checks them against the library.
template <typename T>
void Resolve(void* handle, const char* name, T* out) {
  *out = reinterpret_cast<T>(FindExport(handle, name));
}

}  // namespace

std::string LibraryFileName() {
#ifdef _WIN32
  return "DeviceDriver.dll";
#else
  return "libDeviceDriver.so";
#endif
}

void* FindExport(void* handle, const char* name, int ordinal) {
  if (handle == nullptr) return nullptr;
#ifdef _WIN32
  HMODULE m = static_cast<HMODULE>(handle);
  // An ordinal above 0 wins and the name is then ignored: ordinal 3 with "OpenDevice" looks up
  // only 3.
  if (ordinal > 0) return reinterpret_cast<void*>(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
  return name ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
#else
  (void)ordinal;
  return name ? dlsym(handle, name) : nullptr;
#endif
}

bool LoadDriverLibrary(const std::string& path, DriverLibrary* lib, std::string* error) {
  std::error_code ec;
  // An absolute path, so the system's loader never searches its own folders for a bare name.
  // On Windows it is loaded by its UTF-16 name: a folder name outside the ANSI code page loads
  // too, and no narrow form of it is ever made.
  const fs::path absolute = fs::absolute(PathOf(path), ec);
  if (ec || !fs::is_regular_file(absolute, ec)) {
    *error = "no library file at " + path;
    return false;
  }
  const std::string full = TextOf(absolute);
  lib->path = full;
#ifdef _WIN32
  lib->handle = LoadLibraryW(absolute.c_str());
  if (!lib->handle) {
    *error = "cannot load " + full + " (error " + std::to_string(GetLastError()) +
             "): not a 32-bit Windows DLL?";
    return false;
  }
#else
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded later.
  lib->handle = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* why = dlerror();
    *error = "cannot load " + full + ": " + (why ? why : "unknown reason");
    return false;
  }
#endif
  Resolve(lib->handle, "OpenDevice", &lib->OpenDevice);
  Resolve(lib->handle, "CloseDevice", &lib->CloseDevice);
  Resolve(lib->handle, "GetDeviceStatus", &lib->GetDeviceStatus);
  Resolve(lib->handle, "ShowCallInfo", &lib->ShowCallInfo);
  // On this failure `path` and `handle` are already set, so only the return value tells success.
  if (!lib->OpenDevice || !lib->CloseDevice || !lib->GetDeviceStatus || !lib->ShowCallInfo) {
    *error = full +
             " lacks one of the exports OpenDevice, CloseDevice, GetDeviceStatus, "
             "ShowCallInfo";
    return false;
  }
  return true;
}

std::string CopyLibraryInto(const std::string& from, const std::string& folder,
                            std::string* error) {
  // Plain joining: "/opt/app/" gives "/opt/app/libDeviceDriver.so", but "/opt/app" would give
  // "/opt/applibDeviceDriver.so".
  const std::string target = folder + LibraryFileName();
  std::error_code ec;
  fs::copy_file(PathOf(from), PathOf(target), fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "cannot copy " + from + " to " + target + ": " + ec.message();
    return "";
  }
  return target;
}

}  // namespace ddloader
