// The tool as a client of the driver's binary interface: the library loaded by path with its
// four exports (through the shared loader, as the tests and benchmarks load it), the folders
// the tool finds it in, and the meaning of the result codes.
#pragma once

#include <string>

#include "DeviceDriver.h"
#include "driver_loader.h"
#include "path_text.h"

namespace ddtool {

using ddloader::DriverLibrary;
// "libDeviceDriver.so" / "DeviceDriver.dll".
using ddloader::LibraryFileName;
// Loads the library and finds the four exports. False with `error` when the file is missing,
// is no loadable library, or lacks an export. A loaded library stays loaded (it pins itself).
using ddloader::LoadDriverLibrary;

// Paths are texts in the loader's form (path_text.h: UTF-8 on Windows); PathOf makes the
// file system's path of one, TextOf the text of a path.
using ddloader::PathOf;
using ddloader::TextOf;

// The folder of the running tool, with its trailing separator.
std::string ToolFolder();
// The library beside the tool.
std::string DefaultLibraryPath();
// The folder of a file path, with its trailing separator.
std::string FolderOf(const std::string& path);

// What a result code of GetDeviceStatus / ShowCallInfo means, in a few words.
const char* ResultMeaning(int code);

}  // namespace ddtool
