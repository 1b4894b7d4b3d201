// Loads the real driver library the way an application does (through the shared loader: dlopen /
// LoadLibrary, the __stdcall prototypes of the public header) from a folder of the test's own,
// and runs this test program again as a child process where a scenario needs a second
// application.
#pragma once

#include <string>
#include <vector>

#include "DeviceDriver.h"
#include "driver_loader.h"

namespace system_support {

using DriverApi = ddloader::DriverLibrary;

// The library file name of this system ("DeviceDriver.dll" / "libDeviceDriver.so").
using ddloader::LibraryFileName;
// Copies the built library into `folder` (with its trailing separator) and loads it from
// there. False (with a test failure added) when it cannot be loaded.
bool LoadDriver(const std::string& folder, DriverApi* api);
// Looks a symbol up by name or, on Windows, by ordinal (`ordinal` > 0).
void* FindExport(const DriverApi& api, const char* name, int ordinal = 0);

// Runs this test program again with `--child <arguments...>` and waits for it (at most
// `timeout_ms`); returns its exit code, or -1 when it could not run or timed out.
int RunChild(const std::vector<std::string>& arguments, unsigned timeout_ms);
// The child's entry: system_main.cpp calls it when the first argument is --child.
int ChildMain(const std::vector<std::string>& arguments);

// Today's (UTC+8) log file of a kind ("TWP" / "PDJ") in `folder`'s Log folder, as bytes.
std::string ReadLog(const std::string& folder, const std::string& kind);
// Waits (bounded) until the log file holds `needle`; true when it does.
bool WaitForLog(const std::string& folder, const std::string& kind, const std::string& needle,
                unsigned timeout_ms);

}  // namespace system_support
