// The configuration report: the driver's own loader reads the file, the report shows the
// fan-out by window and warns about every value the driver cannot use.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "config_report.h"
#include "core/device_tables.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace ddtool {
namespace {

// What one configuration produces, gathered for the checks. The exit code starts at -1, which
// matches none of the codes the tests expect (0, 1 or 2).
struct Loaded {
  std::vector<std::string> warnings;
  int exit_code = -1;
  std::string report;
};

// Writes the text to a file and has it read twice: RunConfig gives the exit code and the report,
// and the second load collects the sections and messages that ConfigWarnings takes. The driver's
// global tables hold this configuration afterwards.
Loaded Load(const std::string& ini) {
  TempDir dir;
  const std::string path = dir.file("test.ini");
  WriteFileBytes(path, ini);
  Loaded l;
  std::ostringstream out, err;
  l.exit_code = RunConfig(path, out, err);
  l.report = out.str();
  std::vector<std::string> messages;
  std::set<std::string> sections;
  std::string error;
  EXPECT_TRUE(LoadConfiguration(path, &messages, &sections, &error)) << error;
  l.warnings = ConfigWarnings(sections, messages);
  return l;
}

// The part may stand anywhere in a warning, and one matching warning is enough.
bool HasWarning(const Loaded& l, const std::string& part) {
  return std::any_of(l.warnings.begin(), l.warnings.end(),
                     [&](const std::string& w) { return w.find(part) != std::string::npos; });
}

// Twp1 and Twp2 both have bus address 0xE1 but sit in different groups, which is no clash. Window
// 3 is listed by both screens and window 5 only by the disabled Twp3; the ranges expected in the
// report depend on these lists.
const char* const kGood =
    "[Log]\nLogLevel=1\nLogSavedDays=30\n"
    "[Wireless1]\nEnabled=1\nConnectType=2\nIP=127.0.0.1\nHasWirelessACK=1\n"
    "[Wireless2]\nEnabled=1\nConnectType=1\nComPort=3\n"
    "[Twp1]\nEnabled=1\nGroupNo=1\nNoInGroup=1\nShowWindows=1,2,3\n"
    "[Twp2]\nEnabled=1\nGroupNo=2\nNoInGroup=1\nShowWindows=3,4\n"
    "[Twp3]\nEnabled=0\nGroupNo=2\nNoInGroup=2\nShowWindows=5\n"
    "[Window3]\nEnabled=1\nGroupNo=2\nNoInGroup=3\n";

TEST(ConfigReport, AGoodConfigurationHasNoWarningsAndShowsTheFanOut) {
  Loaded l = Load(kGood);
  // The first warning is read only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(l.warnings.empty()) << l.warnings[0];
  EXPECT_EQ(l.exit_code, 0);
  // Neighbouring windows that reach the same screens share one line: 1 and 2 both reach Twp1
  // alone, while 3 also reaches Twp2 and gets a line of its own.
  EXPECT_NE(l.report.find("windows 1-2: Twp1 (group 1, 0xE1)"), std::string::npos) << l.report;
  EXPECT_NE(l.report.find("window 3: Twp1 (group 1, 0xE1), Twp2 (group 2, 0xE1)"),
            std::string::npos);
  EXPECT_NE(l.report.find("window 4: Twp2 (group 2, 0xE1)"), std::string::npos);
  // Twp3 is disabled: window 5 reaches nobody but the addressed screen.
  EXPECT_NE(l.report.find("windows 5-31: none listed: only the addressed screen"),
            std::string::npos);
  // The driver's templates come out in UTF-8.
  EXPECT_NE(l.report.find("CN \"请*到#号窗口\""), std::string::npos);
}

TEST(ConfigReport, FanOutFollowsShowWindowsOfEnabledScreensOnly) {
  // The return value is not needed: the call is made to fill the driver's tables, which
  // ScreensForWindow looks up.
  Load(kGood);
  EXPECT_EQ(ScreensForWindow(3), (std::vector<int>{1, 2}));
  EXPECT_EQ(ScreensForWindow(5), std::vector<int>{});
  // 0 marks an empty entry and never matches a window.
  EXPECT_EQ(ScreensForWindow(0), std::vector<int>{});
}

TEST(ConfigReport, WarnsAboutEveryValueTheDriverCannotUse) {
  // Twp2 names no NoInGroup and keeps the default 1, hence 0xE1; Twp3 asks for the same number in
  // the same group and clashes with it. Twp5 takes number 7, so that its template is its only
  // fault.
  Loaded l = Load(
      "[Log]\nLogLevel=1\nLogSavedDays=30\n"
      "[Wireless1]\nEnabled=1\nConnectType=2\nIP=\n"
      "[Wireless2]\nEnabled=1\nConnectType=2\nIP=10.0.0.5\n"
      "[Wireless3]\nEnabled=1\nConnectType=2\nIP=10.0.0.5\n"
      "[Twp1]\nEnabled=1\nGroupNo=5\n"
      "[Twp2]\nEnabled=1\nGroupNo=2\nWidth=40\n"
      "[Twp3]\nEnabled=1\nGroupNo=2\nNoInGroup=1\n"
      "[Twp4]\nEnabled=1\nGroupNo=4\nNoInGroup=4\n"
      "[Twp5]\nEnabled=1\nGroupNo=2\nNoInGroup=7\nShowStyleEN=no star\n");
  EXPECT_EQ(l.exit_code, 1);
  // The driver's message counts screens from 0, so Twp5 appears in it as [4].
  const char* expected[] = {
      "Wireless1: a network controller without an IP",
      "Wireless3: the same IP as Wireless2",
      "Twp1: GroupNo 5 is outside 1-4",
      "Twp2: Width 40 is above 31",
      "Twp3: the same bus address 0xE1 in group 2 as Twp2",
      "Twp4: its group 4 has no enabled controller",
      // The loader's own message about the template it replaced, in UTF-8.
      "the driver reported: [InitializeData]图文屏[4]英文显示模板格式:[no star]",
  };
  for (const char* e : expected) EXPECT_TRUE(HasWarning(l, e)) << e << "\n" << l.report;
  // The count rules out extra warnings: GroupNo 5, for example, must not be reported a second time
  // as a group without a controller.
  EXPECT_EQ(l.warnings.size(), std::size(expected)) << l.report;
  EXPECT_NE(l.report.find("warnings:"), std::string::npos);
}

TEST(ConfigReport, UnconfiguredRecordsKeepDefaultsWithoutWarnings) {
  // Every unconfigured record sits on group 1, bus 1: that is no clash to report.
  Loaded l = Load("[Log]\nLogLevel=0\nLogSavedDays=7\n");
  EXPECT_TRUE(l.warnings.empty()) << l.warnings[0];
  EXPECT_EQ(l.exit_code, 0);
}

TEST(ConfigReport, ALineScreenClashAndABadLogLevelAreWarned) {
  Loaded l = Load(
      "[Log]\nLogLevel=3\nLogSavedDays=30\n"
      "[Wireless1]\nEnabled=1\nConnectType=1\nComPort=1\n"
      "[Window2]\nGroupNo=1\nNoInGroup=4\n"
      "[Window9]\nGroupNo=1\nNoInGroup=4\nShowTicketStyle=0\n");
  // NoInGroup 4 gives a line screen the address 0xC4, just as NoInGroup 1 gives a TWP screen 0xE1.
  EXPECT_TRUE(HasWarning(l, "Window9: the same bus address 0xC4 in group 1 as Window2"));
  EXPECT_TRUE(HasWarning(l, "Window9: ShowTicketStyle 0 is not 1, 2 or 3"));
  EXPECT_TRUE(HasWarning(l, "日志级别读取错误:[3]"));
}

TEST(ConfigReport, AMissingFileIsAnError) {
  std::ostringstream out, err;
  // Code 2 keeps an unreadable file apart from code 1, a file that was read but has warnings.
  EXPECT_EQ(RunConfig("/nonexistent/folder/DeviceDriverConf.ini", out, err), 2);
  EXPECT_NE(err.str().find("cannot read"), std::string::npos);
}

TEST(ConfigReport, TheShippedSamplesHaveNoWarnings) {
  for (const char* name : {"examples/DeviceDriverConf.ini", "examples/demo/DeviceDriverConf.ini"}) {
    SCOPED_TRACE(name);
    std::ostringstream out, err;
    // The path is built from the source folder, so the test does not depend on the directory it is
    // started in.
    std::string path = std::string(DD_SOURCE_DIR) + "/" + name;
    EXPECT_EQ(RunConfig(path, out, err), 0) << out.str() << err.str();
  }
}

}  // namespace
}  // namespace ddtool
