// The tool's paths on a system whose folder names are Chinese: kept as text in the loader's
// form (UTF-8 on Windows) and made into the system's wide form at every file call, handed to
// the driver's ANSI calls only in a form that names the same folder, and the command line read
// from its wide form. (The built tool in a Chinese folder under code page 936 is
// chinese_folder_test.py; these run in the test process, whose code page is the rig's.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "driver_client.h"
#include "site_config.h"
#include "text_encoding.h"
#include "tool_test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ddtool {
namespace {

namespace fs = std::filesystem;
using namespace tool_tests;  // what the tool's tests share

#ifdef _WIN32
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparator = "/";
#endif

// A folder named in Chinese inside `dir`, with its separator.
std::string ChineseFolder(const testing_support::TempDir& dir, const char* name = "排队叫号") {
  const std::string folder = dir.path() + name + kSeparator;
  std::error_code ec;
  fs::create_directories(PathOf(folder), ec);
  return folder;
}

TEST(Paths, AChineseFolderIsTheSameFolderThroughItsText) {
  testing_support::TempDir dir;
  const std::string folder = ChineseFolder(dir);
  EXPECT_TRUE(fs::is_directory(PathOf(folder))) << folder;
  EXPECT_EQ(TextOf(PathOf(folder)), folder);
  // The configuration beside a Log folder keeps the name too.
  EXPECT_EQ(ConfigBesideLog(folder + "Log"), folder + "DeviceDriverConf.ini");
  EXPECT_EQ(FolderOf(folder + "DeviceDriver.dll"), folder);
}

TEST(Paths, ConfigReadsAFileInAChineseFolder) {
  testing_support::TempDir dir;
  const std::string folder = ChineseFolder(dir);
  testing_support::WriteFileBytes(dir.file("plain.ini"), "[Log]\nLogLevel=2\n");
  std::error_code ec;
  fs::copy_file(PathOf(dir.file("plain.ini")), PathOf(folder + "DeviceDriverConf.ini"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const ToolRun r = Tool({"config", folder + "DeviceDriverConf.ini"});
  EXPECT_TRUE(r.code == kExitOk || r.code == kExitFailure) << r.code << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "configuration: " + folder + "DeviceDriverConf.ini")) << r.out;
  EXPECT_TRUE(Has(r.out, "log level: 2")) << r.out;
}

TEST(Paths, TheDriverGetsAPathThatNamesTheSameFolderOrNone) {
  testing_support::TempDir dir;
  std::string ansi;
  std::string error;
  ASSERT_TRUE(PathForDriver(dir.path(), &ansi, &error)) << error;
  EXPECT_EQ(ansi, dir.path());  // a plain path as it is
  // Chinese (not in the rig's Western code page) and Thai (in no Chinese one).
  for (const char* name : {"排队叫号", "ไทย"}) {
    const std::string folder = ChineseFolder(dir, name);
    testing_support::WriteFileBytes(dir.file("probe"), "x");
    std::error_code ec;
    fs::copy_file(PathOf(dir.file("probe")), PathOf(folder + "probe"), ec);
    ASSERT_FALSE(ec) << ec.message();
    if (!PathForDriver(folder, &ansi, &error)) {
      // No form there and no short name: said so, with the path.
      EXPECT_TRUE(Has(error, "ANSI code page")) << error;
      EXPECT_TRUE(Has(error, folder)) << error;
      continue;
    }
#ifdef _WIN32
    // What the driver's ANSI calls open: the very folder, with the file made in it.
    const DWORD attributes = GetFileAttributesA((ansi + "probe").c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << name << " as " << ansi;
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << name;
#else
    EXPECT_EQ(ansi, folder);
#endif
  }
}

#ifdef _WIN32
TEST(Paths, TheCommandLineIsReadInItsWideForm) {
  struct Case {
    const wchar_t* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {L"ddtool.exe call 1 张三 3", {"call", "1", "张三", "3"}},
      {L"\"C:\\排队 叫号\\ddtool.exe\" config \"D:\\叫号 系统\\DeviceDriverConf.ini\"",
       {"config", "D:\\叫号 系统\\DeviceDriverConf.ini"}},
      {L"ddtool.exe call 1 ไทย😀 3", {"call", "1", "ไทย😀", "3"}},
      {L"ddtool.exe", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgumentsOfCommandLine(c.line), c.args);
}
#endif

}  // namespace
}  // namespace ddtool
