// Loading the real library: the load line in the TWP log, the configuration messages in the
// PDJ log, both as GBK bytes, and the unload line when the process ends.
#include <gtest/gtest.h>

#include <string>

#include "driver_host.h"
#include "test_support.h"

using system_support::DriverApi;
using system_support::LoadDriver;
using system_support::ReadLog;
using testing_support::TempDir;

namespace {

// The load and unload lines, spelled out as GBK bytes so that an encoding fault shared by the
// driver and the test cannot hide.
const std::string kLoadLine =
    "[DllMain]-------------\xB6\xAF\xCC\xAC\xBF\xE2\xBC\xD3\xD4\xD8------------------";
const std::string kUnloadLine =
    "[DllMain]-------------\xB6\xAF\xCC\xAC\xBF\xE2\xD0\xB6\xD4\xD8------------------";
const std::string kNoConfig = "[InitializeData]\xC5\xE4\xD6\xC3\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA";

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(LibraryLoad, WritesOneLoadLineThenTheConfigurationMessages) {
  TempDir dir;
  DriverApi api;
  ASSERT_TRUE(LoadDriver(dir.path(), &api));
  std::string twp = ReadLog(dir.path(), "TWP");
  EXPECT_EQ(Count(twp, kLoadLine), 1u) << twp;
  EXPECT_EQ(Count(twp, kUnloadLine), 0u);
  std::string pdj = ReadLog(dir.path(), "PDJ");
  std::vector<std::string> lines = testing_support::Lines(pdj);
  ASSERT_GE(lines.size(), 6u) << pdj;
  // "[yyyy-mm-dd hh:mm:ss.mmm]" then the message.
  ASSERT_GE(lines.size(), 7u) << pdj;
  EXPECT_EQ(lines[0].substr(25), kNoConfig);
  // The folder the library looked in: the one it was loaded from.
  EXPECT_EQ(lines[1].substr(25), "[InitializeData]查找配置文件的目录:[" + dir.path() + "]");
  EXPECT_EQ(lines[6].substr(25), "[InitializeData]日志级别:[0],日志保留天数:[30]");
  // The line end of the platform's text mode.
#ifdef _WIN32
  EXPECT_NE(pdj.find("\r\n"), std::string::npos);
#else
  EXPECT_EQ(pdj.find('\r'), std::string::npos);
#endif
}

TEST(LibraryLoad, AProcessThatEndsWritesTheUnloadLineOnce) {
  TempDir dir;
  std::string results = dir.file("results.txt");
  ASSERT_EQ(system_support::RunChild({dir.path(), results, "load", "sleep:200"}, 60000), 0);
  std::string twp = ReadLog(dir.path(), "TWP");
  EXPECT_EQ(Count(twp, kLoadLine), 1u) << twp;
  EXPECT_EQ(Count(twp, kUnloadLine), 1u) << twp;
  EXPECT_LT(twp.find(kLoadLine), twp.find(kUnloadLine));
}
