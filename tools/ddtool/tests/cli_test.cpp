// The command line: argument errors, help, exit codes, a library that cannot be loaded, and
// the result codes of the real driver for calls that need no controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "driver_client.h"
#include "log_view.h"
#include "test_support.h"
#include "tool_test_support.h"
#include "watch.h"

using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share

// Each list has to end with the usage exit code and put both the prefixed error and the usage text
// on the error stream. The lists cover missing, surplus and unknown arguments, bad values and
// options that exclude each other, such as --ack with --silent. A case added here must be one the
// argument parsing refuses, since an accepted list would start the command itself.
TEST(Cli, BadArgumentsAreUsageErrors) {
  // Two of the limits: 70000 is above the highest TCP port, 65535, and 0x1FF is 511, too large for
  // the one-byte address of a frame.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"call"},
      {"call", "1", "A001"},
      {"call", "x", "A001", "3"},
      {"call", "1", "A001", "3", "1", "extra"},
      {"call", "1", "A001", "3", "--fast"},
      {"call", "1", "A001", "3", "--lib"},
      {"status"},
      {"status", "1", "2"},
      {"status", "five"},
      {"serve", "--seconds", "0"},
      {"serve", "--seconds", "abc"},
      {"serve", "now"},
      {"config", "a.ini", "b.ini"},
      {"sim", "--tcp", "nohost:9002"},
      {"sim", "--tcp", "127.0.0.1:70000"},
      {"sim", "--tcp"},
      {"sim", "--interval", "-5"},
      {"sim", "--count", "0"},
      {"sim", "--seconds", "-1"},
      {"sim", "--address", "0x1FF"},
      {"sim", "--ack", "--silent"},
      {"sim", "--status-reply", "--silent"},
      {"sim", "--tcp", "9002", "--pty"},
      {"sim", "--loud"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_NE(r.err.find("ddtool: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: ddtool"), std::string::npos) << r.err;
  }
}

// Asking for help is a success: the text comes on standard output with the ok code. The help of
// log and watch is covered by the next test.
TEST(Cli, EverySubcommandHasHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "usage: ddtool COMMAND"},
      {{"call", "--help"}, "usage: ddtool call SCREEN TICKET WINDOW [STYLE]"},
      {{"status", "--help"}, "usage: ddtool status SCREEN"},
      {{"serve", "--help"}, "usage: ddtool serve"},
      {{"sim", "--help"}, "usage: ddtool sim"},
      {{"config", "--help"}, "usage: ddtool config"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(text);
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, kExitOk);
    // Searching backwards from position 0 can match only at the very start, so the help has to
    // open with its usage line.
    EXPECT_EQ(r.out.rfind(text, 0), 0u) << r.out;
  }
}

// Every duration of the tool is spelled --seconds. log and watch still read their older --for,
// so that sites' scripts keep working, but no help shows it.
TEST(Cli, DurationsAreSpelledSecondsAndTheOlderForStillWorks) {
  // Both spellings go through the same checks: a good value straight through the two parsers, bad
  // ones through the whole tool.
  for (const std::string spelling : {"--seconds", "--for"}) {
    SCOPED_TRACE(spelling);
    std::string error;
    LogOptions log;
    EXPECT_EQ(ParseLogArgs({"--follow", spelling, "2.5"}, &log, &error), 0) << error;
    // 2.5 is exact in binary, so plain equality is enough.
    EXPECT_EQ(log.seconds, 2.5);
    WatchOptions watch;
    EXPECT_EQ(ParseWatchArgs({spelling, "2.5"}, &watch, &error), 0) << error;
    EXPECT_EQ(watch.seconds, 2.5);
    for (const char* command : {"log", "watch"}) {
      // Values that are no positive number, and no value at all ("").
      for (const std::string value : {"0", "-1", "x", ""}) {
        // An empty value means that none is passed: the spelling is then the last argument, and
        // the expected text changes from "--for wants a positive number, not -1" to "--for needs a
        // value".
        std::vector<std::string> args = {command, spelling};
        if (!value.empty()) args.push_back(value);
        const std::string said =
            value.empty() ? " needs a value" : " wants a positive number, not " + value;
        ToolRun r = Tool(args);
        EXPECT_EQ(r.code, kExitUsage) << command << " " << value;
        EXPECT_TRUE(Has(r.err, "ddtool: " + spelling + said)) << r.err;
      }
    }
  }
  // The flag tells whether a help text has to mention --seconds; the help of call, status and
  // config must not.
  const std::vector<std::pair<std::vector<std::string>, bool>> helps = {
      {{"--help"}, true},
      {{"serve", "--help"}, true},
      {{"sim", "--help"}, true},
      {{"log", "--help"}, true},
      {{"watch", "--help"}, true},
      {{"call", "--help"}, false},
      {{"status", "--help"}, false},
      {{"config", "--help"}, false}};
  for (const auto& [args, has_duration] : helps) {
    SCOPED_TRACE(args[0]);
    ToolRun r = Tool(args);
    EXPECT_EQ(Has(r.out, "--seconds"), has_duration) << r.out;
    EXPECT_FALSE(Has(r.out, "--for")) << r.out;
  }
}

// Runs every command that loads the driver against two bad paths. The arguments themselves are
// valid, so the result has to be the library's own exit code and not the usage one.
TEST(Cli, ALibraryThatCannotBeLoadedGivesExitCode3) {
  TempDir dir;
  const std::string missing = dir.file("missing") + LibraryFileName();
  const std::string not_a_library = dir.file(LibraryFileName());
  WriteFileBytes(not_a_library, "this is not a library\n");
  for (const std::string& lib : {missing, not_a_library}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"call", "1", "A001", "3"},
                                                 {"status", "1"},
                                                 {"serve", "--seconds", "1"}}) {
      std::vector<std::string> a = args;
      a.push_back("--lib");
      a.push_back(lib);
      SCOPED_TRACE(args[0] + " " + lib);
      ToolRun r = Tool(a);
      EXPECT_EQ(r.code, kExitNoLibrary);
      // The two paths fail at different steps: the first names no file, the second a file that
      // holds plain text. The message has to tell these apart.
      EXPECT_NE(r.err.find(lib == missing ? "no library file at" : "cannot load"),
                std::string::npos)
          << r.err;
    }
  }
}

// The real driver, loaded by the tool: its own request server starts in this process (the
// test runs in a network namespace of its own on Linux). Screen 13 is refused without a
// connection; screen 5 has no controller, so the status query times out after 5 s.
TEST(Cli, StatusThroughTheRealDriver) {
  DriverFolder dir;
  const std::string& lib = dir.lib();
  ToolRun r13 = Tool({"status", "13", "--lib", lib});
  EXPECT_EQ(r13.code, kExitFailure);
  EXPECT_EQ(r13.out, "GetDeviceStatus result 402006: screen address above 12\n") << r13.err;
  // The folder has no configuration: the tool says where the driver looked.
  EXPECT_NE(r13.err.find("ddtool: note: no DeviceDriverConf.ini in " + dir.file("") +
                         " (the library's folder"),
            std::string::npos)
      << r13.err;

  ToolRun r5 = Tool({"status", "5", "--lib", lib});
  EXPECT_EQ(r5.code, kExitFailure);
  EXPECT_EQ(r5.out, "GetDeviceStatus result 402004: failed, or not answered in time\n") << r5.err;

  ToolRun c13 = Tool({"call", "13", "A001", "3", "--lib", lib});
  EXPECT_EQ(c13.code, kExitFailure);
  EXPECT_EQ(c13.out, "ShowCallInfo result 402006: screen address above 12\n");
}

// The folder holds no configuration, which is no error for serve: it says that the defaults apply,
// ends by itself after half a second and returns ok. Each expected line includes its newline, so
// extra text at its end fails the test; the order of the lines is not checked.
TEST(Cli, ServeTellsWhereTheLibraryItsConfigurationAndItsLogAre) {
  DriverFolder dir;
  const std::string& lib = dir.lib();
  ToolRun r = Tool({"serve", "--seconds", "0.5", "--lib", lib});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  for (const std::string& line :
       {"library: " + lib + "\n",
        "configuration: " + dir.file("DeviceDriverConf.ini") +
            " (missing: every key takes its default)\n",
        "log folder: " + dir.file("Log") + "\n", std::string("serving for 0.5 s\n"),
        std::string("serve: stopped\n")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST(Cli, ConfigDefaultsToTheFileBesideTheLibrary) {
  TempDir dir;
  WriteFileBytes(dir.file("DeviceDriverConf.ini"), "[Log]\nLogLevel=2\nLogSavedDays=9\n");
  ToolRun r = Tool({"config", "--lib", dir.file(LibraryFileName())});
  EXPECT_EQ(r.code, kExitOk) << r.out << r.err;
  EXPECT_NE(r.out.find("log level: 2"), std::string::npos) << r.out;
  ToolRun missing = Tool({"config", dir.file("other.ini")});
  EXPECT_EQ(missing.code, 2);
  // None beside the library: the folder looked in is named.
  TempDir empty;
  ToolRun none = Tool({"config", "--lib", empty.file(LibraryFileName())});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("ddtool config: no DeviceDriverConf.ini in " + empty.path() + ","),
            std::string::npos)
      << none.err;
}

}  // namespace
}  // namespace ddtool
