// Helpers shared by the test suites: temporary folders, file contents, hex byte strings,
// length-prefixed messages and a clean set of device tables (tables_fixture.h wraps the last in
// a fixture that also checks that no event is left open).
//
// Expectations name what the code produced first and what it should be second:
// EXPECT_EQ(actual, expected), likewise ASSERT_EQ, EXPECT_NE and EXPECT_STREQ, so a failure
// message always reads the same way round.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder with its trailing separator.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// Whole file as bytes; empty when missing.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);

// A path the build wrote (the library's file, the source folder) as this process reaches it:
// the build machine's own path natively; under Wine a POSIX path goes through drive Z:.
std::string BuildMachinePath(const std::string& path);

// "E1 21 01" -> bytes. Blanks separate the pairs.
std::vector<uint8_t> Hex(const std::string& text);
std::string HexOf(const uint8_t* data, size_t count);
inline std::string HexOf(const std::vector<uint8_t>& v) { return HexOf(v.data(), v.size()); }

// `body` behind its length as 4 decimal digits ("0013..."), the framing of the request protocol,
// of the controller link over TCP and of the fields inside a request. Written here on its own,
// not with the driver's formatter, so a fault there cannot hide in both sides of a test.
std::string LengthPrefixed(const std::string& body);
std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& body);

// Zeroes DeviceTables, points its folder at `folder` and empties the queues. LogLevel 0.
void ResetTables(const std::string& folder);

// Enables TWP screen `screen` (1-12) as number `no_in_group` of `group`: 8 characters wide,
// `height` rows, the ticket style 1; every other field as it was.
void EnableTwpScreen(int screen, int group, int no_in_group, int height);

// The lines of a text file, CR LF or LF ended, without their line ends.
std::vector<std::string> Lines(const std::string& bytes);

// Removes every queued entry of the four groups (closing its event), so that a test's events
// are accounted for.
void DrainQueues();

// The bytes of every log file of `kind` ("PDJ", "TWP") in `log_folder`, oldest day first. All
// days, not only today's: a line written just before local midnight is in yesterday's file.
std::string LogFilesOf(const std::string& log_folder, const std::string& kind);

// The messages of the `kind` log files in `folder`'s Log folder, without their time stamps.
std::vector<std::string> LogMessages(const std::string& folder, const std::string& kind);

// How often `part` stands in `text` (overlapping places counted).
size_t CountOf(const std::string& text, const std::string& part);
inline std::vector<std::string> PdjMessages(const std::string& folder) {
  return LogMessages(folder, "PDJ");
}

}  // namespace testing_support
