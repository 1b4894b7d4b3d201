/*
 * Runs one ddtool invocation from argument list to exit code. DdtoolMain picks the subcommand from
 * the first argument, has SplitCommon take out --lib and --help, and passes the remainder to that
 * subcommand's Run function; sim skips the split and parses its arguments whole. The Run functions
 * answer --help first, then reject bad arguments, and only then load a library or start work.
 * call, status and serve load the driver library, while config, log and watch use its path just to
 * find their default file or folder.
 */
#include "cli.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <thread>

#include "cli_support.h"
#include "config_report.h"
#include "driver_client.h"
#include "log_view.h"
#include "platform/platform.h"
#include "sim.h"
#include "watch.h"
#include "text_encoding.h"

namespace ddtool {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kRequestPort = 2011;
constexpr uint16_t kControllerPort = 9002;

const char* const kMainHelp =
    "usage: ddtool COMMAND [ARGUMENTS] [--lib PATH]\n"
    "Tries a DeviceDriver installation: calls the driver like an application, keeps it\n"
    "serving, plays a wireless controller with its screens, checks a configuration.\n"
    "\n"
    "  call SCREEN TICKET WINDOW [STYLE]  show a call on TWP screen SCREEN (ShowCallInfo)\n"
    "  status SCREEN                      ask TWP screen SCREEN for its status (GetDeviceStatus)\n"
    "  serve [--seconds N]                load the driver and keep it serving\n"
    "  sim [options]                      a simulated wireless controller and its screens\n"
    "  config [INI]                       show how the driver reads a configuration\n"
    "  log [FOLDER] [options]             read a day's driver log, frames decoded\n"
    "  watch [FOLDER] [options]           the running driver at a glance, from its log\n"
    "\n"
    "--lib PATH names the driver library (default: the library beside ddtool).\n"
    "'ddtool --version' prints the version of the tool and of the package it came in.\n"
    "'ddtool COMMAND --help' tells more. Exit codes: 0 success, 1 failure result,\n"
    "2 usage error, 3 library cannot be loaded; log and watch add their own for the Log\n"
    "folder and its files (see their --help).\n";

const char* const kCallHelp =
    "usage: ddtool call SCREEN TICKET WINDOW [STYLE] [--lib PATH]\n"
    "Calls ShowCallInfo(SCREEN, TICKET, WINDOW, STYLE) of the driver library (STYLE defaults\n"
    "to 1; only its length travels) and prints the result code with its meaning. The call\n"
    "goes to the request server on 127.0.0.1:2011: this process's own (loading the library\n"
    "starts one when the port is free) or that of the process serving already.\n"
    "TICKET and WINDOW are read in the terminal's encoding (Linux: the locale's, UTF-8 when it\n"
    "names none; Windows: as typed, whatever the code pages) and sent as GBK, the screens'\n"
    "encoding; a character GBK lacks is refused (exit code 2).\n"
    "Exit code 0 for result 0, 1 for a failure result, 2 usage error, 3 library not loaded.\n";

const char* const kStatusHelp =
    "usage: ddtool status SCREEN [--lib PATH]\n"
    "Calls GetDeviceStatus(SCREEN) and prints the result code with its meaning: 0 when the TWP\n"
    "screen answered within 5 seconds, 402004 when not, 402006 for a screen above 12.\n"
    "Exit code 0 for result 0, 1 for a failure result, 2 usage error, 3 library not loaded.\n";

const char* const kServeHelp =
    "usage: ddtool serve [--seconds N] [--lib PATH]\n"
    "Loads the driver library and keeps this process alive (N seconds, or until stopped with\n"
    "Ctrl+C), so that its request server on 127.0.0.1:2011 and its controller links serve\n"
    "other processes' calls. Prints where the library, its configuration and its Log are.\n";

struct Common {
  // The last --lib wins; when none is given, or its value is empty, SplitCommon fills in
  // DefaultLibraryPath().
  std::string lib;
  bool help = false;
  // What is left after the command word, in order: {"call", "5", "--lib", "x", "A001", "3"} leaves
  // {"5", "A001", "3"}.
  std::vector<std::string> rest;
};

// Takes --lib and --help out of the arguments after the command.
bool SplitCommon(const std::vector<std::string>& args, Common* c, std::string* error) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--lib") {
      if (i + 1 >= args.size()) {
        *error = "--lib needs a path";
        return false;
      }
      // The next argument is taken as the path whatever it looks like, so "--lib --help" names a
      // library called --help and prints no help.
      c->lib = args[++i];
    } else if (args[i] == "--help" || args[i] == "-h") {
      c->help = true;
    } else {
      c->rest.push_back(args[i]);
    }
  }
  if (c->lib.empty()) c->lib = DefaultLibraryPath();
  return true;
}

int Usage(std::ostream& err, const std::string& message, const char* help) {
  err << "ddtool: " << message << "\n\n" << help;
  return kExitUsage;
}

bool LoadOrReport(const std::string& path, DriverLibrary* lib, std::ostream& err) {
  std::string error;
  if (LoadDriverLibrary(path, lib, &error)) return true;
  err << "ddtool: " << error << "\n";
  return false;
}

// The driver reads its configuration from the library's own folder only: a library loaded from
// another copy runs on the defaults, every screen and controller disabled.
void NoteMissingConfiguration(const std::string& lib_path, std::ostream& err) {
  const std::string folder = FolderOf(lib_path);
  std::error_code ec;
  // The error_code overload does not throw: a folder that cannot be examined counts as one without
  // the file, and the note is printed.
  if (fs::is_regular_file(PathOf(folder + "DeviceDriverConf.ini"), ec)) return;
  err << "ddtool: note: no DeviceDriverConf.ini in " << folder
      << " (the library's folder, the only one the driver looks in): every screen and\n"
      << "controller is disabled and every key takes its default\n";
}

// Any nonzero result maps to kExitFailure, so 402004 and 402006 both exit with 1 and only the
// printed line tells them apart.
int ReportResult(const char* function, int result, std::ostream& out) {
  out << function << " result " << result << ": " << ResultMeaning(result) << "\n" << std::flush;
  return result == 0 ? kExitOk : kExitFailure;
}

// Finds the first argument that looks like an option. A lone "-" and anything with a digit after
// the dash pass as positional, so "-3" reaches ParseLong while "--foo" or a ticket "-A1" is
// refused and named in bad.
bool NoOptions(const std::vector<std::string>& rest, std::string* bad) {
  for (const auto& a : rest) {
    if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      *bad = a;
      return false;
    }
  }
  return true;
}

int RunCall(const Common& c, std::ostream& out, std::ostream& err) {
  if (c.help) {
    out << kCallHelp;
    return kExitOk;
  }
  std::string bad;
  if (!NoOptions(c.rest, &bad)) return Usage(err, "unknown option for call: " + bad, kCallHelp);
  if (c.rest.size() < 3 || c.rest.size() > 4)
    return Usage(err, "call wants SCREEN TICKET WINDOW [STYLE]", kCallHelp);
  long screen = 0;
  if (!ParseLong(c.rest[0], &screen))
    return Usage(err, "SCREEN must be a number, not " + c.rest[0], kCallHelp);
  // The driver takes GBK texts; the terminal gave its own encoding.
  std::string texts[3];
  // Indexes match texts: entry i comes from rest[i + 1], because rest[0] is the screen number.
  const char* const names[3] = {"TICKET", "WINDOW", "STYLE"};
  for (size_t i = 0; i < 3; ++i) {
    // Only STYLE may be absent, and it then becomes "1". The two branches yield a temporary
    // string, which the const reference keeps alive until the end of this pass.
    const std::string& text = i == 2 && c.rest.size() < 4 ? std::string("1") : c.rest[i + 1];
    std::string error;
    // Converting all three before the library is loaded means a refused character ends the command
    // without starting the driver.
    if (!ArgumentToGbk(text, &texts[i], &error)) {
      err << "ddtool: " << names[i] << " cannot be sent: " << error
          << "; the screens show GBK text only\n";
      return kExitUsage;
    }
  }
  DriverLibrary lib;
  if (!LoadOrReport(c.lib, &lib, err)) return kExitNoLibrary;
  NoteMissingConfiguration(lib.path, err);
  // The cast loses nothing: ParseLong's limit keeps a decimal at or below 1000000009 and a
  // hexadecimal at or below 1600000015, both within a 32-bit int. The c_str() pointers stay valid
  // for the call because texts outlives it.
  const int r = lib.ShowCallInfo(static_cast<int>(screen), texts[0].c_str(), texts[1].c_str(),
                                 texts[2].c_str(), 0);
  return ReportResult("ShowCallInfo", r, out);
}

int RunStatus(const Common& c, std::ostream& out, std::ostream& err) {
  if (c.help) {
    out << kStatusHelp;
    return kExitOk;
  }
  std::string bad;
  if (!NoOptions(c.rest, &bad)) return Usage(err, "unknown option for status: " + bad, kStatusHelp);
  if (c.rest.size() != 1) return Usage(err, "status wants SCREEN", kStatusHelp);
  long screen = 0;
  if (!ParseLong(c.rest[0], &screen))
    return Usage(err, "SCREEN must be a number, not " + c.rest[0], kStatusHelp);
  DriverLibrary lib;
  if (!LoadOrReport(c.lib, &lib, err)) return kExitNoLibrary;
  NoteMissingConfiguration(lib.path, err);
  return ReportResult("GetDeviceStatus", lib.GetDeviceStatus(static_cast<int>(screen), 0), out);
}

// Tells whether something already listens on the local port by connecting and closing at once
// without sending. The probe pairs its own SocketStartup and SocketCleanup, since it runs before
// the driver library is loaded.
bool PortAnswers(uint16_t port) {
  plat::SocketStartup();
  plat::Socket s = plat::TcpConnect("127.0.0.1", port);
  const bool answers = s != plat::kInvalidSocket;
  if (answers) plat::CloseSocket(s);
  plat::SocketCleanup();
  return answers;
}

int RunServe(const Common& c, std::ostream& out, std::ostream& err) {
  if (c.help) {
    out << kServeHelp;
    return kExitOk;
  }
  // Negative means no limit; ParseSeconds accepts only positive values, so the tests for seconds >
  // 0 below separate the two cases.
  double seconds = -1;
  for (size_t i = 0; i < c.rest.size(); ++i) {
    if (c.rest[i] == "--seconds" && i + 1 < c.rest.size()) {
      // The increment comes first, so the message's c.rest[i] is the rejected value and not the
      // option.
      if (!ParseSeconds(c.rest[++i], &seconds))
        return Usage(err, "--seconds wants a positive number, not " + c.rest[i], kServeHelp);
    } else {
      return Usage(err, "unknown argument for serve: " + c.rest[i], kServeHelp);
    }
  }
  // Asked before loading: once loaded, our own server may hold the port.
  const bool taken = PortAnswers(kRequestPort);
  DriverLibrary lib;
  if (!LoadOrReport(c.lib, &lib, err)) return kExitNoLibrary;
  const std::string folder = FolderOf(lib.path);
  std::error_code ec;
  out << "library: " << lib.path << "\n"
      << "configuration: " << folder << "DeviceDriverConf.ini"
      << (fs::is_regular_file(PathOf(folder + "DeviceDriverConf.ini"), ec)
              ? ""
              : " (missing: every key takes its default)")
      << "\n"
      << "log folder: " << folder << "Log\n";
  if (taken)
    out << "note: 127.0.0.1:" << kRequestPort << " was already served by another process; "
        << "that process serves the calls and the controllers, not this one\n";
  else
    out << "serving calls on 127.0.0.1:" << kRequestPort << " and network controllers on port "
        << kControllerPort << " (when the configuration enables one)\n";
  if (seconds > 0)
    out << "serving for " << FormatSeconds(seconds) << " s\n";
  else
    out << "serving until stopped (Ctrl+C)\n";
  out << std::flush;
  // The steady clock keeps the duration right when the wall clock is changed. "2.5" gives 2500 ms,
  // and the fraction below a millisecond is cut off. Without a limit the end is time_point::max(),
  // so only a stop request ends the loop.
  const auto end = seconds > 0
                       ? std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(static_cast<long long>(seconds * 1000))
                       : std::chrono::steady_clock::time_point::max();
  // Polling every 50 ms bounds how long a stop request waits. Ctrl+C sets that request only after
  // InstallStopHandler has run, which this function does not do itself.
  while (!StopRequested() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  out << "serve: stopped\n" << std::flush;
  return kExitOk;
}

int RunSimCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Looked for before parsing, so --help works even next to arguments ParseSimArgs would reject.
  for (const auto& a : rest) {
    if (a == "--help" || a == "-h") {
      out << kSimHelp;
      return kExitOk;
    }
  }
  SimOptions options;
  std::string error;
  if (ParseSimArgs(rest, &options, &error) != 0) return Usage(err, error, kSimHelp);
  return RunSim(options, out, err);
}

int RunConfigCommand(const Common& c, std::ostream& out, std::ostream& err) {
  if (c.help) {
    out << kConfigHelp;
    return kExitOk;
  }
  std::string bad;
  if (!NoOptions(c.rest, &bad)) return Usage(err, "unknown option for config: " + bad, kConfigHelp);
  if (c.rest.size() > 1) return Usage(err, "config wants at most one INI file", kConfigHelp);
  const std::string ini = c.rest.empty() ? FolderOf(c.lib) + "DeviceDriverConf.ini" : c.rest[0];
  std::error_code ec;
  // The tool's texts are UTF-8 on Windows: the file is looked for through the wide path.
  if (c.rest.empty() && !fs::is_regular_file(PathOf(ini), ec)) {
    err << "ddtool config: no DeviceDriverConf.ini in " << FolderOf(c.lib)
        << ", the folder of the library " << c.lib
        << ", the only one the driver looks in; name a file or use --lib\n";
    return 2;
  }
  return RunConfig(ini, out, err);
}

int RunLogCommand(const Common& c, std::ostream& out, std::ostream& err) {
  if (c.help) {
    out << kLogHelp;
    return kExitOk;
  }
  LogOptions options;
  std::string error;
  if (ParseLogArgs(c.rest, &options, &error) != 0) return Usage(err, error, kLogHelp);
  // An empty folder after parsing means none was named; the default is the Log folder beside the
  // library, the same one RunServe prints.
  if (options.folder.empty()) options.folder = FolderOf(c.lib) + "Log";
  return RunLog(options, out, err);
}

int RunWatchCommand(const Common& c, std::ostream& out, std::ostream& err) {
  if (c.help) {
    out << kWatchHelp;
    return kExitOk;
  }
  WatchOptions options;
  std::string error;
  if (ParseWatchArgs(c.rest, &options, &error) != 0) return Usage(err, error, kWatchHelp);
  if (options.folder.empty()) options.folder = FolderOf(c.lib) + "Log";
  // The last argument is true only when output really goes to a terminal. Comparing the stream's
  // address first keeps a caller with its own stream, such as a test, from being treated as a
  // terminal because the process's standard output is one.
  return RunWatch(options, out, err, &out == &std::cout && OutputIsTerminal());
}

}  // namespace

int DdtoolMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command given", kMainHelp);
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << kMainHelp;
    return kExitOk;
  }
  if (command == "--version") {
    out << "ddtool " << DD_VERSION << "\n";
    return kExitOk;
  }
  // Dispatched before SplitCommon, so sim sees every argument unchanged, --lib included.
  if (command == "sim") return RunSimCommand(args, out, err);
  Common c;
  std::string error;
  // Fails only for a --lib without a path; the main help is shown because the command has not been
  // matched yet.
  if (!SplitCommon(args, &c, &error)) return Usage(err, error, kMainHelp);
  if (command == "call") return RunCall(c, out, err);
  if (command == "status") return RunStatus(c, out, err);
  if (command == "serve") return RunServe(c, out, err);
  if (command == "config") return RunConfigCommand(c, out, err);
  if (command == "log") return RunLogCommand(c, out, err);
  if (command == "watch") return RunWatchCommand(c, out, err);
  return Usage(err, "unknown command: " + command, kMainHelp);
}

}  // namespace ddtool
