// Reads DeviceDriverConf.ini beside the library into DeviceTables, once, at load. Every bad or
// missing value is logged and replaced by its default.
#pragma once

namespace dd {

constexpr const char* kConfigFileName = "DeviceDriverConf.ini";

// Fills the configuration records of DeviceTables from the file in LibraryFolder(). The queues
// are not touched: the library entry resets them first.
void InitializeData();

}  // namespace dd
