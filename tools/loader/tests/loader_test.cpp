// The one loader of the driver library: the four exports each reach their own function through
// the header's calling convention, the path it keeps is absolute, and a file that is missing,
// no library, or a library without one of the four is refused with a message that says which.
// The libraries loaded here are small stand-ins (fixture_library.cpp), so no driver starts.
#include "driver_loader.h"

#include <gtest/gtest.h>

#include <system_error>

#include "path_text.h"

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

// A folder with a Chinese name: the copy and the load reach it by its wide form on Windows,
// where a narrow name would be widened byte by byte into another, missing, folder.
TEST(Loader, LoadsFromAFolderWithAChineseName) {
  TempDir dir;
#ifdef _WIN32
  const std::string folder = dir.path() + "排队叫号 系统\\";
#else
  const std::string folder = dir.path() + "排队叫号 系统/";
#endif
  std::error_code ec;
  ASSERT_TRUE(fs::create_directory(PathOf(folder), ec)) << ec.message();
  std::string error;
  const std::string copy = CopyLibraryInto(kFixtures[0], folder, &error);
  ASSERT_EQ(copy, folder + LibraryFileName()) << error;
  EXPECT_TRUE(fs::is_regular_file(PathOf(copy)));
  DriverLibrary lib;
  ASSERT_TRUE(LoadDriverLibrary(copy, &lib, &error)) << error;
  EXPECT_EQ(lib.path, TextOf(fs::absolute(PathOf(copy))));
  EXPECT_EQ(lib.OpenDevice(5, 0), 1005);
}

// The conversions behind those paths: a byte that is no UTF-8 and a lone surrogate become
// U+FFFD, one for each bad unit, and never take the text after them along.
TEST(Loader, PathTextConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    bool round_trip;
  };
  const Case cases[] = {
      {"排队叫号 A001", u"排队叫号 A001", true},
      {"ไทย😀", u"ไทย😀", true},
      {"", u"", true},
      {"A\xFF" "B", u"A\uFFFDB", false},
      {"\xC0\xAF", u"\uFFFD\uFFFD", false},               // an overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},     // a surrogate written as UTF-8
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
      {"\xE6\x8E", u"\uFFFD\uFFFD", false},               // a character cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    if (c.round_trip) {
      EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    }
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800') + u"A"), "\xEF\xBF\xBD" "A");
}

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
  if (loaded) {
    EXPECT_EQ(lib.OpenDevice(1, 0), 1001);
  }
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
