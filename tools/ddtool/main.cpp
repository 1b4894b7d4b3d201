// ddtool: tries a DeviceDriver installation from the command line (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  ddtool::InstallStopHandler();
#ifdef _WIN32
  // The tool writes UTF-8. A console shows it as such only in its UTF-8 code page, so the
  // console is switched for the run; redirected output is UTF-8 bytes as they are.
  const bool console = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
  const UINT code_page = console ? GetConsoleOutputCP() : 0;
  if (console) SetConsoleOutputCP(CP_UTF8);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = ddtool::DdtoolMain(args, std::cout, std::cerr);
  std::cout.flush();
#ifdef _WIN32
  if (console) SetConsoleOutputCP(code_page);
#endif
  return code;
}
