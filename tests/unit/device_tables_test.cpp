// The device tables' library folder: kept whole whatever its length, since a cut path would
// read another folder's configuration and write the logs in a stray Log folder.
#include "core/device_tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "tables_fixture.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

namespace fs = std::filesystem;
using testing_support::PathExists;
using testing_support::WriteFileBytes;

class LibraryFolderTest : public testing_support::TablesFixture {};

TEST_F(LibraryFolderTest, AFolderLongerThanAnyFixedBufferIsKeptWhole) {
  const std::string longest = dir_.path() + std::string(3000, 'f') + plat::kPathSeparator;
  SetLibraryFolder(longest);
  EXPECT_EQ(std::string(LibraryFolder()), longest);
  SetLibraryFolder("");
  EXPECT_EQ(std::string(LibraryFolder()), "");
  SetLibraryFolder(dir_.path());
}

// The configuration and the Log folder are found under a folder of more than 1024 characters.
// Windows' ANSI file calls stop at 260 characters, so there the case has nothing to show.
TEST_F(LibraryFolderTest, TheConfigurationIsReadFromALongFolderAndTheLogGoesThere) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "the system's file calls take 260 characters";
  std::string deep = dir_.path();
  while (deep.size() < 1100) deep += std::string(60, 'd') + plat::kPathSeparator;
  std::error_code ec;
  fs::create_directories(deep, ec);
  ASSERT_FALSE(ec) << ec.message();
  WriteFileBytes(deep + kConfigFileName, "[Log]\nLogLevel=2\nLogSavedDays=30\n");
  // A stray configuration where the folder cut to 1023 characters would lead: a file in one of
  // the parent folders whose name starts with the cut part of the next folder's name.
  WriteFileBytes(deep.substr(0, 1023) + kConfigFileName, "[Log]\nLogLevel=1\nLogSavedDays=30\n");
  SetLibraryFolder(deep);
  InitializeData();
  EXPECT_EQ(DeviceTables.LogLevel, 2);
  // Log file names over 260 characters are dropped, so only the folder shows where it went.
  EXPECT_TRUE(PathExists(deep + "Log"));
  CloseLogFiles();
  SetLibraryFolder(dir_.path());
}

}  // namespace
