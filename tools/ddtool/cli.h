// The tool's command line: one function that runs a whole invocation, so that tests can run
// it in-process and check its output and exit code.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ddtool {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a failure result, warnings, a link that cannot be opened
constexpr int kExitUsage = 2;
constexpr int kExitNoLibrary = 3;

// `args` without the program name: {"call", "5", "A001", "3"}.
int DdtoolMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ddtool
