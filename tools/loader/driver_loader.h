// Loads the driver library the way an application does: the file by its path (dlopen /
// LoadLibrary), then its four exports with the calling convention of the public header. The
// tool, the system tests and the benchmarks all load the driver through here, so that what one
// of them finds about loading holds for the others. The driver itself never links this.
#pragma once

#include <string>

#include "DeviceDriver.h"

namespace ddloader {

struct DriverLibrary {
  void* handle = nullptr;
  std::string path;  // absolute, in the form of path_text.h (UTF-8 on Windows)
  int(DD_CALL* OpenDevice)(int, int) = nullptr;
  int(DD_CALL* CloseDevice)(int) = nullptr;
  int(DD_CALL* GetDeviceStatus)(int, int) = nullptr;
  int(DD_CALL* ShowCallInfo)(int, const char*, const char*, const char*, int) = nullptr;
};

// The library's file name on this system: "DeviceDriver.dll" / "libDeviceDriver.so".
std::string LibraryFileName();

// Paths here are texts in the form of path_text.h: UTF-8 on Windows.
// Loads the library file at `path` and finds the four exports. False with `error` when the file
// is missing, is no loadable library, or lacks an export. A loaded library stays loaded (it
// pins itself), so `lib` stays usable for the life of the process.
bool LoadDriverLibrary(const std::string& path, DriverLibrary* lib, std::string* error);

// Copies the library file `from` into `folder` (which ends with its separator) under
// LibraryFileName(), as an installation holds it; an older copy there is replaced. The path of
// the copy, or empty with `error`.
std::string CopyLibraryInto(const std::string& from, const std::string& folder, std::string* error);

// A symbol of a loaded library by `name` or, on Windows, by `ordinal` when it is above 0. Other
// systems have no ordinals: there only the name counts. Null when there is no such export.
void* FindExport(void* handle, const char* name, int ordinal = 0);

}  // namespace ddloader
