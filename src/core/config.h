// Reads DeviceDriverConf.ini beside the library into DeviceTables, once, at load. Every bad or
// missing value is logged and replaced by its default.
#pragma once

constexpr const char* kConfigFileName = "DeviceDriverConf.ini";

// Fills DeviceTables. The library folder is taken from DeviceTables.ModuleHandle when it is
// set, otherwise DeviceTables.Folder is used as it stands (tests set it).
void InitializeData();
