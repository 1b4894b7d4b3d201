// ddtool: tries a DeviceDriver installation from the command line (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"

int main(int argc, char** argv) {
  ddtool::InstallStopHandler();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = ddtool::DdtoolMain(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
