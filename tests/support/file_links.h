// Symbolic links for the tests of code that must never follow one. Under Wine a link is made by
// the system's own ln, which Wine runs as a Unix program: Wine's CreateSymbolicLink makes nothing
// a Unix program would see, and a Unix link is what an operator's shell leaves in a folder.
#pragma once

#include <string>

namespace testing_support {

// Makes `name` in `folder` a symbolic link to `target` (a path relative to `folder`, with '/'
// between its parts). False when this system cannot make one here (the caller skips).
bool MakeSymbolicLink(const std::string& folder, const std::string& name,
                      const std::string& target);

}  // namespace testing_support
