// ddtool: tries a DeviceDriver installation from the command line (see cli.h).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "text_encoding.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  ddtool::InstallStopHandler();
#ifdef _WIN32
  // The arguments as typed, from the wide command line: the C runtime's argv holds them in the
  // ANSI code page, which loses what it lacks and which no file name is kept in here.
  (void)argc;
  (void)argv;
  const std::vector<std::string> args = ddtool::ArgumentsOfCommandLine(GetCommandLineW());
#else
  const std::vector<std::string> args(argv + 1, argv + argc);
#endif
  // A console gets the output as UTF-16, anything else as UTF-8 bytes; the console's code page
  // is left as it is.
  std::unique_ptr<ddtool::OutputBuffer> out_buffer;
  std::unique_ptr<ddtool::OutputBuffer> err_buffer;
  std::streambuf* const cout_was = std::cout.rdbuf();
  std::streambuf* const cerr_was = std::cerr.rdbuf();
  if (auto target = ddtool::StandardTarget(1)) {
    out_buffer = std::make_unique<ddtool::OutputBuffer>(std::move(target));
    std::cout.rdbuf(out_buffer.get());
  }
  if (auto target = ddtool::StandardTarget(2)) {
    err_buffer = std::make_unique<ddtool::OutputBuffer>(std::move(target));
    std::cerr.rdbuf(err_buffer.get());
  }
  const int code = ddtool::DdtoolMain(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(cout_was);
  std::cerr.rdbuf(cerr_was);
  return code;
}
