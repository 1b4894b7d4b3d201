// Entry of every system-test program: a child run (a second application process) or the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_host.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return system_support::ChildMain(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
