// Small helpers shared by the subcommands: strict number parsing and the stop request that
// Ctrl+C or a termination signal sets, so bounded loops end cleanly.
#pragma once

#include <string>

namespace ddtool {

// The whole text as an integer: decimal, or hexadecimal after 0x; an optional leading minus.
bool ParseLong(const std::string& text, long* value);
// A positive number of seconds, fractions allowed.
bool ParseSeconds(const std::string& text, double* value);
// "30" or "2.5".
std::string FormatSeconds(double seconds);

// Makes SIGINT and SIGTERM set the stop request instead of ending the process at once.
void InstallStopHandler();
bool StopRequested();
// Sets the request as a signal would, and clears it (tests end a running loop this way).
void RequestStop();
void ResetStopRequest();

}  // namespace ddtool
