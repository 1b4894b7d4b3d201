// `ddtool config`: reads a configuration with the driver's own loader and shows the tables it
// yields, which TWP screens each window's calls reach, and warnings for values the driver
// cannot use.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace ddtool {

// Loads `ini_path` into DeviceTables with InitializeData, from a private temporary copy so
// that the driver's messages land in a Log folder of ours. `messages` gets those messages in
// UTF-8 (time stamps removed), `sections` the lower-case section names the file holds. False
// with `error` when the file cannot be read.
bool LoadConfiguration(const std::string& ini_path, std::vector<std::string>* messages,
                       std::set<std::string>* sections, std::string* error);

// Warnings about the loaded DeviceTables. A screen counts as configured when it is enabled or
// its section is in the file; unconfigured records keep their defaults and are not checked.
std::vector<std::string> ConfigWarnings(const std::set<std::string>& sections,
                                        const std::vector<std::string>& messages);

// The TWP screens (1-based) that a call for `window` reaches by the fan-out rule; empty when
// none lists it (the call then goes to the addressed screen alone).
std::vector<int> ScreensForWindow(int window);

// The whole report. 0 without warnings, 1 with warnings, 2 when the file cannot be read.
int RunConfig(const std::string& ini_path, std::ostream& out, std::ostream& err);

extern const char* const kConfigHelp;

}  // namespace ddtool
