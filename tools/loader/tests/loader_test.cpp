// The one loader of the driver library: the four exports each reach their own function through
// the header's calling convention, the path it keeps is absolute, and a file that is missing,
// no library, or a library without one of the four is refused with a message that says which.
// The libraries loaded here are small stand-ins (fixture_library.cpp), so no driver starts.
#include "driver_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::BuildMachinePath;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace ddloader {
namespace {

// The stand-in with all four exports, and those lacking one (index 1-4 as LACKING names it).
const std::vector<std::string> kFixtures = {
    BuildMachinePath(DD_FIXTURE_0), BuildMachinePath(DD_FIXTURE_1), BuildMachinePath(DD_FIXTURE_2),
    BuildMachinePath(DD_FIXTURE_3), BuildMachinePath(DD_FIXTURE_4)};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Absolute(const std::string& path) { return fs::absolute(fs::path(path)).string(); }

TEST(Loader, CopiesTheLibraryAndFindsEachExport) {
  TempDir dir;
  // An older copy in the folder is replaced, as a new release replaces the installed one.
  WriteFileBytes(dir.file(LibraryFileName()), "an older copy\n");
  std::string error;
  const std::string copy = CopyLibraryInto(kFixtures[0], dir.path(), &error);
  ASSERT_EQ(copy, dir.file(LibraryFileName())) << error;
  EXPECT_EQ(ReadFileBytes(copy), ReadFileBytes(kFixtures[0]));

  DriverLibrary lib;
  ASSERT_TRUE(LoadDriverLibrary(copy, &lib, &error)) << error;
  EXPECT_EQ(lib.path, Absolute(copy));
  ASSERT_NE(lib.handle, nullptr);
  EXPECT_EQ(lib.OpenDevice(5, 0), 1005);
  EXPECT_EQ(lib.CloseDevice(0), 2000);
  EXPECT_EQ(lib.GetDeviceStatus(7, 0), 3007);
  EXPECT_EQ(lib.ShowCallInfo(1, "A001", "3", "1", 0), 4007);

  EXPECT_EQ(FindExport(lib.handle, "ShowCallInfo"), reinterpret_cast<void*>(lib.ShowCallInfo));
  EXPECT_EQ(FindExport(lib.handle, "NoSuchExport"), nullptr);
  EXPECT_EQ(FindExport(lib.handle, nullptr), nullptr);
  EXPECT_EQ(FindExport(nullptr, "OpenDevice"), nullptr);

  std::string missing_error;
  EXPECT_EQ(CopyLibraryInto(kFixtures[0], dir.file("no such folder/"), &missing_error), "");
  EXPECT_TRUE(Has(missing_error, "cannot copy " + kFixtures[0] + " to ")) << missing_error;
}

// A path relative to the working folder is loaded from there and kept absolute: the tool shows
// it and finds the configuration beside it, and a bare name would let the system's loader
// search folders of its own.
TEST(Loader, KeepsARelativePathAbsolute) {
  std::random_device random;
  const std::string folder = "loader_test." + std::to_string(random()) + "/";
  std::error_code ec;
  ASSERT_TRUE(fs::create_directory(folder, ec)) << ec.message();
  std::string error;
  const std::string copy = CopyLibraryInto(kFixtures[0], folder, &error);
  DriverLibrary lib;
  const bool loaded = !copy.empty() && LoadDriverLibrary(copy, &lib, &error);
  EXPECT_TRUE(loaded) << error;
  EXPECT_TRUE(fs::path(lib.path).is_absolute()) << lib.path;
  EXPECT_EQ(lib.path, Absolute(copy));
  if (loaded) EXPECT_EQ(lib.OpenDevice(1, 0), 1001);
  fs::remove_all(folder, ec);
}

TEST(Loader, RefusesWhatIsNoWholeDriverLibrary) {
  TempDir dir;
  WriteFileBytes(dir.file(LibraryFileName()), "this is not a library\n");
  fs::create_directory(dir.file("folder"));
  struct Case {
    std::string path;
    std::string message;  // a part of the error
  };
  const std::vector<Case> cases = {
      {dir.file("missing.lib"), "no library file at " + dir.file("missing.lib")},
      {dir.file("folder"), "no library file at " + dir.file("folder")},
      {dir.file(LibraryFileName()), "cannot load " + Absolute(dir.file(LibraryFileName()))},
      {kFixtures[1], Absolute(kFixtures[1]) + " lacks one of the exports OpenDevice, CloseDevice"},
      {kFixtures[2], Absolute(kFixtures[2]) + " lacks one of the exports"},
      {kFixtures[3], Absolute(kFixtures[3]) + " lacks one of the exports"},
      {kFixtures[4], Absolute(kFixtures[4]) + " lacks one of the exports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DriverLibrary lib;
    std::string error;
    EXPECT_FALSE(LoadDriverLibrary(c.path, &lib, &error));
    EXPECT_TRUE(Has(error, c.message)) << error;
  }
}

}  // namespace
}  // namespace ddloader
