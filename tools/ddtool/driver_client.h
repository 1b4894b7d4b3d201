// The tool as a client of the driver's binary interface: loads the library file by path
// (dlopen / LoadLibrary) and resolves the four exports with their calling convention, as an
// application does.
#pragma once

#include <string>

#include "DeviceDriver.h"

namespace ddtool {

struct DriverLibrary {
  void* handle = nullptr;
  std::string path;  // absolute
  int(DD_CALL* OpenDevice)(int, int) = nullptr;
  int(DD_CALL* CloseDevice)(int) = nullptr;
  int(DD_CALL* GetDeviceStatus)(int, int) = nullptr;
  int(DD_CALL* ShowCallInfo)(int, const char*, const char*, const char*, int) = nullptr;
};

// "libDeviceDriver.so" / "DeviceDriver.dll".
std::string LibraryFileName();
// The folder of the running tool, with its trailing separator.
std::string ToolFolder();
// The library beside the tool.
std::string DefaultLibraryPath();
// The folder of a file path, with its trailing separator.
std::string FolderOf(const std::string& path);

// Loads the library and finds the four exports. False with `error` when the file is missing,
// is no loadable library, or lacks an export. A loaded library stays loaded (it pins itself).
bool LoadDriverLibrary(const std::string& path, DriverLibrary* lib, std::string* error);

// What a result code of GetDeviceStatus / ShowCallInfo means, in a few words.
const char* ResultMeaning(int code);

}  // namespace ddtool
