// The log writer: local date at UTC+8, file names per device kind, the line format, folder
// re-creation, over-long names and concurrent writers.
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/device_tables.h"
#include "tables_fixture.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

namespace fs = std::filesystem;
using testing_support::Lines;
using testing_support::ReadFileBytes;
using testing_support::ResetTables;
using testing_support::TempDir;

plat::DateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return plat::DateTime{y, mo, d, h, mi, s, ms};
}

std::string Show(const plat::DateTime& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return b;
}

// The text-mode line end of the build: Windows files store "\n" as CR LF.
std::string LineEnd() { return plat::kPathSeparator == '\\' ? "\r\n" : "\n"; }

struct Utc8Case {
  plat::DateTime utc;
  const char* local;
};

TEST(ToUtc8, ConvertsWithDayMonthAndYearCarry) {
  const Utc8Case cases[] = {
      {At(2024, 3, 4, 15, 59, 59, 999), "2024-03-04 23:59:59.999"},  // last moment of the day
      {At(2024, 3, 4, 16, 0, 0, 0), "2024-03-05 00:00:00.000"},      // local midnight
      {At(2024, 3, 4, 23, 7, 2, 45), "2024-03-05 07:07:02.045"},
      {At(2024, 3, 4, 0, 0, 0, 0), "2024-03-04 08:00:00.000"},
      {At(2024, 1, 31, 16, 30, 0, 0), "2024-02-01 00:30:00.000"},
      {At(2024, 4, 30, 16, 30, 0, 0), "2024-05-01 00:30:00.000"},
      {At(2024, 4, 29, 16, 30, 0, 0), "2024-04-30 00:30:00.000"},
      {At(2024, 2, 28, 16, 30, 0, 0), "2024-02-29 00:30:00.000"},  // leap year
      {At(2024, 2, 29, 16, 30, 0, 0), "2024-03-01 00:30:00.000"},
      {At(2023, 2, 28, 16, 30, 0, 0), "2023-03-01 00:30:00.000"},  // common year
      {At(2100, 2, 28, 16, 30, 0, 0), "2100-03-01 00:30:00.000"},  // century, not leap
      {At(2000, 2, 28, 16, 30, 0, 0), "2000-02-29 00:30:00.000"},  // 400-year leap
      {At(2024, 12, 31, 20, 0, 0, 0), "2025-01-01 04:00:00.000"},
      {At(2024, 12, 31, 15, 59, 59, 999), "2024-12-31 23:59:59.999"},
      {At(2024, 11, 30, 16, 0, 0, 0), "2024-12-01 00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ToUtc8(c.utc)), c.local) << Show(c.utc);
}

TEST(LogFileName, TwpKindHasItsFileAndEveryOtherKindWritesToPdj) {
  const struct {
    uint32_t kind;
    const char* base;
  } cases[] = {{kLogTwp, "TWP"}, {kLogPdj, "PDJ"}, {0, "PDJ"},
               {4, "PDJ"},       {6, "PDJ"},       {0xFFFFFFFFu, "PDJ"}};
  const std::string folder = "base";
  for (const auto& c : cases) {
    EXPECT_EQ(LogFileName(folder, c.kind, At(2024, 3, 5, 7, 0, 0, 0)),
              folder + plat::kPathSeparator + c.base + ".2024-03-05.txt")
        << c.kind;
  }
  EXPECT_EQ(LogFileName(folder, kLogTwp, At(987, 1, 2, 0, 0, 0, 0)),
            folder + plat::kPathSeparator + "TWP.0987-01-02.txt");
}

TEST(LogFileName, LongestNameIsKeptAndOneMoreIsRefused) {
  const size_t tail = std::string(1, plat::kPathSeparator).size() + std::string("TWP.2024-03-05.txt").size();
  const std::string fits(kMaxLogPath - tail, 'a');
  const std::string name = LogFileName(fits, kLogTwp, At(2024, 3, 5, 0, 0, 0, 0));
  EXPECT_EQ(name.size(), kMaxLogPath);
  EXPECT_EQ(LogFileName(fits + "a", kLogTwp, At(2024, 3, 5, 0, 0, 0, 0)), "");
}

TEST(FormatLogLine, StampsTheMessage) {
  // "[ServiceDevice]设备操作服务启动..." as GBK bytes.
  const char* message = "[ServiceDevice]\xC9\xE8\xB1\xB8\xB2\xD9\xD7\xF7\xB7\xFE\xCE\xF1\xC6\xF4\xB6\xAF...";
  EXPECT_EQ(FormatLogLine(At(2024, 3, 5, 7, 7, 2, 45), message),
            std::string("[2024-03-05 07:07:02.045]") + message + "\n");
  EXPECT_EQ(FormatLogLine(At(2024, 3, 5, 7, 7, 2, 45), "[ServiceDevice]设备操作服务启动..."),
            std::string("[2024-03-05 07:07:02.045]") + message + "\n");
  // A message ending in a line end leaves an empty line after it.
  EXPECT_EQ(FormatLogLine(At(2024, 12, 1, 0, 0, 0, 0), "x\n"), "[2024-12-01 00:00:00.000]x\n\n");
  EXPECT_EQ(FormatLogLine(At(2024, 12, 1, 0, 0, 0, 0), ""), "[2024-12-01 00:00:00.000]\n");
}

TEST(AppendHexDump, UpperCaseDigitsAndABlankPerByte) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xFF};
  std::string out = "dump:";
  AppendHexDump(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "dump:00 AB 0F FF ");
  AppendHexDump(out, bytes, 0);
  EXPECT_EQ(out, "dump:00 AB 0F FF ");
}

TEST(LogAt, ComparesWithTheConfiguredLevel) {
  ResetTables("");
  const struct {
    uint16_t configured;
    int level;
    bool passes;
  } cases[] = {{0, 0, true}, {0, 1, false}, {1, 1, true}, {1, 2, false}, {2, 2, true}, {2, 1, true}};
  for (const auto& c : cases) {
    DeviceTables.LogLevel = c.configured;
    EXPECT_EQ(LogAt(c.level), c.passes) << c.configured << " " << c.level;
  }
}

// Writes through the real clock; the file of the current local day is looked up before and
// after, so a test that straddles local midnight is skipped rather than misjudged.
class WriteLogTest : public testing_support::TablesFixture {
 protected:
  // The day's file of `kind`, or empty when the local date changed during the test.
  std::string DayFile(uint32_t kind, const plat::DateTime& before) {
    const plat::DateTime after = ToUtc8(plat::UtcNow());
    if (after.day != before.day) return "";
    return LogFileName(LogFolder(), kind, after);
  }
};

TEST_F(WriteLogTest, AppendsOneLinePerCallToTheDayFileOfTheKind) {
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  WriteLog(kLogPdj, "[Test]first");
  WriteLog(kLogPdj, "[Test]second");
  WriteLog(kLogTwp, "[Test]twp");
  const std::string pdj = DayFile(kLogPdj, before);
  if (pdj.empty()) GTEST_SKIP() << "local midnight passed during the test";

  EXPECT_EQ(LogFolder(), dir_.path() + "Log");
  const std::string bytes = ReadFileBytes(pdj);
  const auto lines = Lines(bytes);
  ASSERT_EQ(lines.size(), 2u) << bytes;
  // "[yyyy-mm-dd hh:mm:ss.mmm]" is 25 characters and carries the file's own date.
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", before.year, before.month, before.day);
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), 25u);
    EXPECT_EQ(line.substr(1, 10), date);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[11], ' ');
    EXPECT_EQ(line[14], ':');
    EXPECT_EQ(line[20], '.');
    EXPECT_EQ(line[24], ']');
  }
  EXPECT_EQ(lines[0].substr(25), "[Test]first");
  EXPECT_EQ(lines[1].substr(25), "[Test]second");
  EXPECT_EQ(bytes.substr(bytes.size() - LineEnd().size()), LineEnd());
  EXPECT_EQ(bytes.size(), 2 * (25 + 11 + LineEnd().size()) + 1);

  const auto twp = Lines(ReadFileBytes(DayFile(kLogTwp, before)));
  ASSERT_EQ(twp.size(), 1u);
  EXPECT_EQ(twp[0].substr(25), "[Test]twp");
}

TEST_F(WriteLogTest, MessagesAreWrittenByteForByte) {
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  // "[DllMain]-------------动态库加载------------------" as GBK bytes.
  WriteLog(kLogTwp, "[DllMain]-------------动态库加载------------------");
  std::string long_text(5000, 'z');
  LogF(kLogTwp, "[Test]%d:%s|", 42, long_text.c_str());
  const std::string file = DayFile(kLogTwp, before);
  if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
  const auto lines = Lines(ReadFileBytes(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(25),
            "[DllMain]-------------\xB6\xAF\xCC\xAC\xBF\xE2\xBC\xD3\xD4\xD8------------------");
  EXPECT_EQ(lines[1].substr(25), "[Test]42:" + long_text + "|");
}

TEST_F(WriteLogTest, RecreatesTheLogFolderAfterItWasDeleted) {
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  WriteLog(kLogPdj, "[Test]one");
  ASSERT_TRUE(fs::is_directory(LogFolder()));
  std::error_code ec;
  fs::remove_all(LogFolder(), ec);
  ASSERT_FALSE(fs::exists(LogFolder()));
  WriteLog(kLogPdj, "[Test]two");
  const std::string file = DayFile(kLogPdj, before);
  if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
  const auto lines = Lines(ReadFileBytes(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(25), "[Test]two");
}

TEST_F(WriteLogTest, DropsTheLineWhenTheFileNameWouldBeTooLong) {
  // A library folder deep enough that the Log folder still fits the system's limits but a
  // file name inside it exceeds 260 characters.
  // "Log", the separator and "PDJ.yyyy-mm-dd.txt" follow the library folder.
  constexpr size_t kTail = 3 + 1 + 18;
  const size_t wanted = kMaxLogPath + 1 - kTail;  // one character too many
  std::string deep = dir_.path();
  while (deep.size() + 21 + 2 <= wanted) deep += std::string(20, 'd') + plat::kPathSeparator;
  deep += std::string(wanted - deep.size() - 1, 'e') + plat::kPathSeparator;
  ASSERT_EQ(deep.size(), wanted);
  SetLibraryFolder(deep);
  const std::string log_folder = LogFolder();
  const plat::DateTime local = ToUtc8(plat::UtcNow());
  ASSERT_EQ(LogFileName(log_folder, kLogPdj, local), "");

  std::error_code ec;
  fs::create_directories(log_folder, ec);
  const bool folder_made = !ec;
  WriteLog(kLogPdj, "[Test]lost");
  if (folder_made) {
    EXPECT_TRUE(fs::is_empty(log_folder, ec));
  }
  // Nothing was written anywhere under the test folder, not even under a cut name.
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(WriteLogTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 150;
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  // Long, distinct lines: a write torn into pieces or mixed with another shows in the file.
  auto text = [](int t, int i) {
    return "[Test]t" + std::to_string(t) + "i" + std::to_string(i) + ":" +
           std::string(300, static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &text] {
      for (int i = 0; i < kLinesEach; ++i) WriteLog(kLogPdj, text(t, i).c_str());
    });
  for (auto& th : threads) th.join();

  const std::string file = DayFile(kLogPdj, before);
  if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
  const std::string bytes = ReadFileBytes(file);
  const auto lines = Lines(bytes);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), 25u + 7);
    const std::string message = line.substr(25);
    const int t = message[7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << message;
    // Each thread's own lines keep their order.
    EXPECT_EQ(message, text(t, next[t])) << line;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesEach);
  EXPECT_EQ(bytes.size(), lines.size() * LineEnd().size() +
                              [&] {
                                size_t n = 0;
                                for (const auto& l : lines) n += l.size();
                                return n;
                              }());
}

}  // namespace
