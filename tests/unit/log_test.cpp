// The log writer: local date at UTC+8, file names per device kind, the line format, folder
// re-creation, over-long names and concurrent writers.
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/device_tables.h"
#include "file_links.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include "tables_fixture.h"
#include "os_reason_lines.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

namespace fs = std::filesystem;
using testing_support::Lines;
using testing_support::ReadFileBytes;
using testing_support::TempDir;

plat::DateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return plat::DateTime{y, mo, d, h, mi, s, ms};
}

std::string Show(const plat::DateTime& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return b;
}

// Seconds from 1970-01-01 00:00 to `t` (a date of 1970 or later), counted day by day.
int64_t EpochSeconds(const plat::DateTime& t) {
  int64_t days = 0;
  for (int y = 1970; y < t.year; ++y)
    days += ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 366 : 365;
  for (plat::DateTime d = At(t.year, 1, 1, 0, 0, 0, 0); d.month != t.month || d.day != t.day;
       d = AddSeconds(d, 86400))
    ++days;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The text-mode line end of the build: Windows files store "\n" as CR LF.
std::string LineEnd() { return plat::kPathSeparator == '\\' ? "\r\n" : "\n"; }

// What an operator does to the day file or its Log folder while the driver writes.
enum class Change { kFileDeleted, kFileMoved, kFileReplaced, kFolderDeleted, kFolderMoved };
// Through the system's own calls, or from outside what the system sees: under Wine, the Unix
// shell's rm and mv (an operator's shell beside the application), elsewhere the same calls.
enum class By { kSystem, kOutside };
enum class Outcome { kDone, kRefused, kUnavailable };

struct ChangeCase {
  Change change;
  By by;
  const char* name;
};
constexpr ChangeCase kChanges[] = {
    {Change::kFileDeleted, By::kSystem, "file deleted"},
    {Change::kFileMoved, By::kSystem, "file moved"},
    {Change::kFolderDeleted, By::kSystem, "folder deleted"},
    {Change::kFolderMoved, By::kSystem, "folder moved"},
    {Change::kFileDeleted, By::kOutside, "file deleted from outside"},
    {Change::kFileMoved, By::kOutside, "file moved from outside"},
    {Change::kFileReplaced, By::kOutside, "file moved and another put in its place from outside"},
    {Change::kFolderDeleted, By::kOutside, "folder deleted from outside"},
    {Change::kFolderMoved, By::kOutside, "folder moved from outside"},
};

// Runs a Unix program under Wine in `folder` and waits until `gone` (relative to `folder`) is
// gone: Wine's handle of a Unix program does not follow it to its end. False where there is no
// such program (Windows itself) or nothing happened.
bool RunUnixProgram(const std::string& folder, const char* program, const std::string& arguments,
                    const std::string& gone) {
#ifdef _WIN32
  const std::string image = std::string("Z:\\bin\\") + program;
  std::string command = std::string(program) + " " + arguments;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(image.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &si, &pi))
    return false;
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::error_code ec;
  for (int i = 0; i < 250 && fs::exists(fs::path(folder) / gone, ec); ++i) Sleep(20);
  return !fs::exists(fs::path(folder) / gone, ec);
#else
  (void)folder, (void)program, (void)arguments, (void)gone;
  return false;
#endif
}

// Makes `change` in `root` (the library folder, with its "Log" folder holding `day_file`).
// Moved things go to root/moved.txt and root/moved. kRefused, with the reason in `why`, when the
// system refused it.
Outcome MakeChange(const ChangeCase& c, const std::string& root, const std::string& day_file,
                   std::string* why) {
  const std::string log = root + "Log";
  const std::string name = fs::path(day_file).filename().string();
  const bool outside_here = c.by == By::kOutside && plat::kPathSeparator == '\\';
  if (outside_here) {
    bool done = false;
    switch (c.change) {
      case Change::kFileDeleted: done = RunUnixProgram(root, "rm", "-f Log/" + name, "Log/" + name); break;
      case Change::kFileMoved:
      case Change::kFileReplaced:
        done = RunUnixProgram(root, "mv", "Log/" + name + " moved.txt", "Log/" + name);
        break;
      case Change::kFolderDeleted: done = RunUnixProgram(root, "rm", "-rf Log", "Log"); break;
      case Change::kFolderMoved: done = RunUnixProgram(root, "mv", "Log moved", "Log"); break;
    }
    if (!done) return Outcome::kUnavailable;
  } else {
    std::error_code ec;
    switch (c.change) {
      case Change::kFileDeleted: fs::remove(day_file, ec); break;
      case Change::kFileMoved:
      case Change::kFileReplaced: fs::rename(day_file, root + "moved.txt", ec); break;
      case Change::kFolderDeleted: fs::remove_all(log, ec); break;
      case Change::kFolderMoved: fs::rename(log, root + "moved", ec); break;
    }
    if (ec) {
      *why = ec.message();
      return Outcome::kRefused;
    }
  }
  if (c.change == Change::kFileReplaced) testing_support::WriteFileBytes(day_file, "");
  return Outcome::kDone;
}

// Where the lines written before a move are afterwards; empty for a deletion.
std::string MovedDayFile(const ChangeCase& c, const std::string& root, const std::string& day_file) {
  if (c.change == Change::kFileMoved || c.change == Change::kFileReplaced) return root + "moved.txt";
  if (c.change == Change::kFolderMoved)
    return root + "moved" + plat::kPathSeparator + fs::path(day_file).filename().string();
  return std::string();
}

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
  // A year past four digits (a far test clock) is written whole, not cut.
  EXPECT_EQ(LogFileName(folder, kLogTwp, At(12345, 1, 2, 0, 0, 0, 0)),
            folder + plat::kPathSeparator + "TWP.12345-01-02.txt");
}

TEST(LogFileName, LongestNameIsKeptAndOneMoreIsRefused) {
  const size_t tail =
      std::string(1, plat::kPathSeparator).size() + std::string("TWP.2024-03-05.txt").size();
  const std::string fits(kMaxLogPath - tail, 'a');
  const std::string name = LogFileName(fits, kLogTwp, At(2024, 3, 5, 0, 0, 0, 0));
  EXPECT_EQ(name.size(), kMaxLogPath);
  EXPECT_EQ(LogFileName(fits + "a", kLogTwp, At(2024, 3, 5, 0, 0, 0, 0)), "");
}

TEST(FormatLogLine, StampsTheMessage) {
  // "[ServiceDevice]设备操作服务启动..." as GBK bytes.
  const char* message =
      "[ServiceDevice]\xC9\xE8\xB1\xB8\xB2\xD9\xD7\xF7\xB7\xFE\xCE\xF1\xC6\xF4\xB6\xAF...";
  EXPECT_EQ(FormatLogLine(At(2024, 3, 5, 7, 7, 2, 45), message),
            std::string("[2024-03-05 07:07:02.045]") + message + "\n");
  EXPECT_EQ(FormatLogLine(At(2024, 3, 5, 7, 7, 2, 45), "[ServiceDevice]设备操作服务启动..."),
            std::string("[2024-03-05 07:07:02.045]") + message + "\n");
  // A message ending in a line end leaves an empty line after it.
  EXPECT_EQ(FormatLogLine(At(2024, 12, 1, 0, 0, 0, 0), "x\n"), "[2024-12-01 00:00:00.000]x\n\n");
  EXPECT_EQ(FormatLogLine(At(2024, 12, 1, 0, 0, 0, 0), ""), "[2024-12-01 00:00:00.000]\n");
  EXPECT_EQ(FormatLogLine(At(2024, 12, 1, 0, 0, 0, 0), nullptr), "[2024-12-01 00:00:00.000]\n");
  // Fields past their digits are written whole, not cut.
  EXPECT_EQ(FormatLogLine(At(12345, 1, 2, 3, 4, 5, 6), "x"), "[12345-01-02 03:04:05.006]x\n");
  EXPECT_EQ(FormatLogLine(At(2024, 1, 2, 3, 4, 5, 1000), "x"), "[2024-01-02 03:04:05.1000]x\n");
}

// ComposeText and std::vsnprintf on the same format and arguments, into `room` bytes each: the
// texts, the bytes past them and the returned lengths must be the same.
void ExpectComposedAsPrintf(size_t room, const char* format, ...) {
  char ours[64];
  char theirs[64];
  std::memset(ours, '#', sizeof ours);
  std::memset(theirs, '#', sizeof theirs);
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n_ours = ComposeText(ours, room, format, args);
  const int n_theirs = std::vsnprintf(theirs, room, format, again);
  va_end(again);
  va_end(args);
  EXPECT_EQ(n_ours, n_theirs) << format << ", room " << room;
  EXPECT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs))
      << format << ", room " << room;
}

TEST(ComposeText, ComposesAsPrintfDoes) {
  const char unterminated[3] = {'a', 'b', 'c'};
  for (const size_t room : {size_t{0}, size_t{1}, size_t{5}, size_t{14}, size_t{64}}) {
    ExpectComposedAsPrintf(room, "[ShowCallInfo]iAddr=[%d]，pNumber=[%s]", 12, "A001");
    ExpectComposedAsPrintf(room, "%d|%d|%d|%d", 0, -1, INT32_MAX, INT32_MIN);
    ExpectComposedAsPrintf(room, "[%s][%s]%s", "", "x", "");
    ExpectComposedAsPrintf(room, "%.*s|%.*s|%.*s", 2, unterminated, 0, unterminated, -1, "whole");
    ExpectComposedAsPrintf(room, "%.*s", 3, unterminated);
    ExpectComposedAsPrintf(room, "100%% of [%d]%%", 7);
    ExpectComposedAsPrintf(room, "no conversion at all");
    ExpectComposedAsPrintf(room, "");
    // Conversions the driver's lines use less go to the general formatter, also after others.
    ExpectComposedAsPrintf(room, "[%d]%04d %02X %u %c|%s", 5, 42, 0xAB, 7u, 'q', "end");
    ExpectComposedAsPrintf(room, "%s then %5d", "pad", 3);
  }
}

TEST(AppendHexDump, UpperCaseDigitsAndABlankPerByte) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xFF};
  std::string out = "dump:";
  AppendHexDump(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "dump:00 AB 0F FF ");
  AppendHexDump(out, bytes, 0);
  EXPECT_EQ(out, "dump:00 AB 0F FF ");
}

// Named after the function it checks, which its cases therefore call as dd::LogAt.
class LogAt : public testing_support::TablesFixture {};

TEST_F(LogAt, ComparesWithTheConfiguredLevel) {
  const struct {
    uint16_t configured;
    int level;
    bool passes;
  } cases[] = {{0, 0, true},  {0, 1, false}, {1, 1, true},
               {1, 2, false}, {2, 2, true},  {2, 1, true}};
  for (const auto& c : cases) {
    DeviceTables.LogLevel = c.configured;
    EXPECT_EQ(dd::LogAt(c.level), c.passes) << c.configured << " " << c.level;
  }
}

// Writes through the real clock; the file of the current local day is looked up before and
// after, so a test that straddles local midnight is skipped rather than misjudged.
class WriteLogTest : public testing_support::TablesFixture {
 public:
  // For the checks that several tests share.
  std::string Folder() const { return dir_.path(); }
  std::string DayFileOf(uint32_t kind, const plat::DateTime& before) { return DayFile(kind, before); }

 protected:
  // The open files would keep Windows from removing the test's folder.
  void TearDown() override {
    CloseLogFiles();
    SetLogClockOffset(0);
    TablesFixture::TearDown();
  }

  // The day's file of `kind`, or empty when the local date changed during the test.
  std::string DayFile(uint32_t kind, const plat::DateTime& before) {
    const plat::DateTime after = ToUtc8(plat::UtcNow());
    if (after.day != before.day) return "";
    return LogFileName(LogFolder(), kind, after);
  }

  // Eight threads write `lines_each` lines each, thread t to the kind `kind_of(t)`: long,
  // distinct lines (`filler` characters of the thread's own letter), so that a write torn into
  // pieces or mixed with another shows in the file. Each day file must then hold exactly the
  // lines of its threads, whole, each thread's in their order, and nothing else. `pairs`: the
  // even threads write their lines two at a time through WriteLogPair (`lines_each` even), and
  // no other line may come between the two of a pair.
  void ExpectWholeLinesFromThreads(uint32_t (*kind_of)(int), int lines_each, size_t filler,
                                   bool pairs = false) {
    constexpr int kThreads = 8;
    const plat::DateTime before = ToUtc8(plat::UtcNow());
    auto text = [filler](int t, int i) {
      return "[Test]t" + std::to_string(t) + "i" + std::to_string(i) + ":" +
             std::string(filler, static_cast<char>('a' + t));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, &text, kind_of, lines_each, pairs] {
        const bool paired = pairs && t % 2 == 0;
        for (int i = 0; i < lines_each; i += paired ? 2 : 1) {
          if (paired)
            WriteLogPair(kind_of(t), text(t, i).c_str(), text(t, i + 1).c_str());
          else
            WriteLog(kind_of(t), text(t, i).c_str());
        }
      });
    for (auto& th : threads) th.join();

    for (const uint32_t kind : {static_cast<uint32_t>(kLogTwp), static_cast<uint32_t>(kLogPdj)}) {
      int writers = 0;
      for (int t = 0; t < kThreads; ++t) writers += kind_of(t) == kind ? 1 : 0;
      if (writers == 0) continue;
      const std::string file = DayFile(kind, before);
      if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
      const std::string bytes = ReadFileBytes(file);
      const auto lines = Lines(bytes);
      ASSERT_EQ(lines.size(), static_cast<size_t>(writers * lines_each));
      std::vector<int> next(kThreads, 0);
      size_t chars = 0;
      int previous = -1;  // the thread of the line before
      for (const auto& line : lines) {
        ASSERT_GE(line.size(), 25u + 7);
        const std::string message = line.substr(25);
        const int t = message[7] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads && kind_of(t) == kind) << message;
        EXPECT_EQ(message, text(t, next[t])) << line;
        if (pairs && t % 2 == 0 && next[t] % 2 == 1) {
          EXPECT_EQ(previous, t) << "a line came between the two of a pair: " << message;
        }
        previous = t;
        ++next[t];
        chars += line.size();
      }
      for (int t = 0; t < kThreads; ++t) {
        if (kind_of(t) == kind) {
          EXPECT_EQ(next[t], lines_each);
        }
      }
      EXPECT_EQ(bytes.size(), lines.size() * LineEnd().size() + chars);
    }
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

// Composed texts of every length about the 1 KiB a line is composed in without allocating: each
// line is whole and the next one starts after it. A text ends at its first 0 byte.
TEST_F(WriteLogTest, ComposedTextsAroundALinesBufferAreWrittenWhole) {
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  std::vector<std::string> texts;
  for (size_t length = 990; length <= 1004; ++length)
    texts.push_back("[Test]" + std::string(length - 6, static_cast<char>('a' + length % 26)));
  for (const std::string& text : texts) LogF(kLogPdj, "%s", text.c_str());
  LogF(kLogPdj, "[Test]%c|not written", 0);
  LogF(kLogPdj, "[Test]%d", -7);
  const std::string file = DayFile(kLogPdj, before);
  if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
  const auto lines = Lines(ReadFileBytes(file));
  ASSERT_EQ(lines.size(), texts.size() + 2);
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(lines[i].substr(25), texts[i]) << texts[i].size() << " characters";
  EXPECT_EQ(lines[texts.size()].substr(25), "[Test]");
  EXPECT_EQ(lines[texts.size() + 1].substr(25), "[Test]-7");
}

TEST_F(WriteLogTest, RecreatesTheLogFolderAfterItWasDeleted) {
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  WriteLog(kLogPdj, "[Test]one");
  ASSERT_TRUE(fs::is_directory(LogFolder()));
  // Windows removes no folder while a file in it is open: the writer lets go first.
  CloseLogFiles();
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
  ExpectWholeLinesFromThreads([](int) { return static_cast<uint32_t>(kLogPdj); }, 150, 300);
}

// Pairs among the single lines of other threads: each pair's two lines whole and in order, and
// no other line between them or inside them; pairs longer than the writer's stack buffer too.
TEST_F(WriteLogTest, PairsOfLinesNeverInterleaveWithOtherLines) {
  ExpectWholeLinesFromThreads([](int) { return static_cast<uint32_t>(kLogPdj); }, 150, 300, true);
  CloseLogFiles();
  std::error_code ec;
  fs::remove_all(LogFolder(), ec);
  ExpectWholeLinesFromThreads([](int) { return static_cast<uint32_t>(kLogTwp); }, 20, 1500, true);
}

TEST_F(WriteLogTest, EveryLineIsInTheFileWhenTheCallReturns) {
  const plat::DateTime before = ToUtc8(plat::UtcNow());
  for (int i = 0; i < 20; ++i) {
    const std::string text = "[Test]line" + std::to_string(i);
    WriteLog(kLogPdj, text.c_str());
    const std::string file = DayFile(kLogPdj, before);
    if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
    const auto lines = Lines(ReadFileBytes(file));
    ASSERT_EQ(lines.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(lines.back().substr(25), text);
  }
}

// Writes numbered probes until the day file at `file` holds one, at most about 5 s. Returns the
// number of the first probe found there, or -1.
// Writes probes until a new file under the name shows one, and returns the first probe of that
// file. Where a deleted file keeps its name until its last handle closes (Windows), the name
// still shows the old file, with its "[Test]before", until the writer reopens it.
int WriteUntilTheFileShowsAProbe(const std::string& file) {
  for (int i = 0; i < 100; ++i) {
    const std::string text = "[Test]probe" + std::to_string(i);
    WriteLog(kLogPdj, text.c_str());
    const auto lines = Lines(ReadFileBytes(file));
    const bool old_file = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.size() > 25 && line.compare(25, std::string::npos, "[Test]before") == 0;
    });
    if (!old_file) {
      for (const auto& line : lines)
        if (line.size() > 25 && line.compare(25, 11, "[Test]probe") == 0)
          return std::stoi(line.substr(25 + 11));
    }
    plat::SleepMs(50);
  }
  return -1;
}

TEST_F(WriteLogTest, AMovedOrDeletedFileIsReplacedWithinAboutASecondAndNothingAfterIsLost) {
  for (const ChangeCase& c : kChanges) {
    if (c.change != Change::kFileDeleted && c.change != Change::kFileMoved) continue;
    SCOPED_TRACE(c.name);
    CloseLogFiles();
    std::error_code ec;
    fs::remove_all(LogFolder(), ec);
    fs::remove(dir_.path() + "moved.txt", ec);
    const plat::DateTime before = ToUtc8(plat::UtcNow());
    WriteLog(kLogPdj, "[Test]before");
    const std::string file = DayFile(kLogPdj, before);
    if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
    std::string why;
    const Outcome outcome = MakeChange(c, dir_.path(), file, &why);
    if (outcome == Outcome::kUnavailable) continue;  // no Unix shell beside this Windows
    if (outcome == Outcome::kRefused) {
      // Only Windows refuses, and then every line stays in the one file.
      EXPECT_TRUE(plat::OpenFileRefusesDelete()) << why;
      for (int i = 0; i < 5; ++i) WriteLog(kLogPdj, ("[Test]after" + std::to_string(i)).c_str());
      const auto lines = Lines(ReadFileBytes(file));
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[0].substr(25), "[Test]before");
      EXPECT_EQ(lines[5].substr(25), "[Test]after4");
      continue;
    }
    const std::string moved = MovedDayFile(c, dir_.path(), file);

    const int first = WriteUntilTheFileShowsAProbe(file);
    ASSERT_GE(first, 0) << "no new file after about 5 s";
    for (int i = 0; i < 5; ++i) WriteLog(kLogPdj, ("[Test]after" + std::to_string(i)).c_str());
    if (DayFile(kLogPdj, before).empty()) GTEST_SKIP() << "local midnight passed during the test";

    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadFileBytes(file))) messages.push_back(line.substr(25));
    std::vector<std::string> expected = {"[Test]probe" + std::to_string(first)};
    for (int i = 0; i < 5; ++i) expected.push_back("[Test]after" + std::to_string(i));
    EXPECT_EQ(messages, expected);
    if (!moved.empty()) {
      // The moved file keeps what was written before, and nothing of the new file.
      const auto old_lines = Lines(ReadFileBytes(moved));
      ASSERT_FALSE(old_lines.empty());
      EXPECT_EQ(old_lines.front().substr(25), "[Test]before");
      for (const auto& line : old_lines) EXPECT_EQ(line.find("[Test]after"), std::string::npos);
    }
  }
}

TEST_F(WriteLogTest, ANewLocalDateGoesToANewFile) {
  // Local time moved to 23:59:59 of today's date and then one second on, by the test clock.
  const plat::DateTime now = ToUtc8(plat::UtcNow());
  const int64_t to_last_second =
      (23 - now.hour) * 3600 + (59 - now.minute) * 60 + (59 - now.second);
  SetLogClockOffset(to_last_second);
  const plat::DateTime today = LogLocalNow();
  WriteLog(kLogPdj, "[Test]today");
  SetLogClockOffset(to_last_second + 1);
  const plat::DateTime tomorrow = LogLocalNow();
  WriteLog(kLogPdj, "[Test]tomorrow");
  WriteLog(kLogTwp, "[Test]twp tomorrow");
  if (today.day != now.day || tomorrow.hour != 0)
    GTEST_SKIP() << "the clock moved across a second during the test";

  EXPECT_EQ(Show(AddSeconds(today, 1)).substr(0, 10), Show(tomorrow).substr(0, 10));
  const auto first = Lines(ReadFileBytes(LogFileName(LogFolder(), kLogPdj, today)));
  const auto second = Lines(ReadFileBytes(LogFileName(LogFolder(), kLogPdj, tomorrow)));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].substr(0, 12), "[" + Show(today).substr(0, 10) + " ");
  EXPECT_EQ(first[0].substr(12, 8), "23:59:59");
  EXPECT_EQ(first[0].substr(25), "[Test]today");
  EXPECT_EQ(second[0].substr(0, 20), "[" + Show(tomorrow).substr(0, 10) + " 00:00:00");
  EXPECT_EQ(second[0].substr(25), "[Test]tomorrow");
  const auto twp = Lines(ReadFileBytes(LogFileName(LogFolder(), kLogTwp, tomorrow)));
  ASSERT_EQ(twp.size(), 1u);
  EXPECT_EQ(twp[0].substr(25), "[Test]twp tomorrow");
}

// Whatever the hour the tests run at, the log's clock is UTC+8: read the same moment both
// ways, and write through the log's clock moved to fixed UTC moments.
TEST_F(WriteLogTest, TheLogClockIsUtcPlusEightAtAnyHour) {
  for (int i = 0; i < 5; ++i) {
    const int64_t before = plat::UtcMilliseconds();
    const plat::DateTime local = LogLocalNow();
    const int64_t after = plat::UtcMilliseconds();
    if (before / 1000 != after / 1000) continue;  // a second passed between the reads
    plat::DateTime utc = AddSeconds(At(1970, 1, 1, 0, 0, 0, 0), before / 1000);
    utc.millisecond = local.millisecond;
    EXPECT_EQ(Show(local), Show(ToUtc8(utc)));
    break;
  }

  const struct {
    plat::DateTime utc;  // the moment the line is written
    const char* file;    // the day file it goes to
    const char* stamp;   // its stamp, to the ten seconds
  } cases[] = {
      {At(2024, 3, 4, 23, 7, 2, 0), "PDJ.2024-03-05.txt", "[2024-03-05 07:07:0"},
      {At(2024, 3, 4, 15, 59, 50, 0), "PDJ.2024-03-04.txt", "[2024-03-04 23:59:5"},
      {At(2024, 3, 4, 16, 0, 2, 0), "PDJ.2024-03-05.txt", "[2024-03-05 00:00:0"},
      {At(2024, 12, 31, 20, 0, 2, 0), "PDJ.2025-01-01.txt", "[2025-01-01 04:00:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.utc));
    CloseLogFiles();
    std::error_code ec;
    fs::remove_all(LogFolder(), ec);
    // The offset from now to that moment, in whole seconds: the line lands within a second or
    // two after it (the stamp is checked to the ten seconds).
    const int64_t now_s = plat::UtcMilliseconds() / 1000;
    const int64_t then_s = EpochSeconds(c.utc);
    SetLogClockOffset(then_s - now_s);
    WriteLog(kLogPdj, "[Test]at a fixed moment");
    const auto lines = Lines(ReadFileBytes(LogFolder() + plat::kPathSeparator + c.file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 19), c.stamp);
    EXPECT_EQ(lines[0].substr(25), "[Test]at a fixed moment");
  }
}

// What an operator does to the day file or its folder while the driver writes: the very next
// line goes to a new file under the day file's name, and nothing written after reaches the old
// file. On Windows the open day file is shared for delete, so its delete or move succeeds and
// the next line sees it; the folder of an open file is refused (it is in use), and so, under
// Wine, is the file itself, which is held there without delete sharing: then nothing is lost,
// every line stays in it. What Wine's Windows side does not see (a Unix shell's rm or mv) is
// noticed by the very next line as on POSIX.
// Each change to the day file or the Log folder, then `write_next_and_after` writes "[Test]next"
// and "[Test]after": the first write after the change makes them again.
void ExpectTheNextWriteMakesThemAgain(WriteLogTest& test, void (*write_next_and_after)()) {
  for (const ChangeCase& c : kChanges) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    CloseLogFiles();
    fs::remove_all(LogFolder(), ec);
    fs::remove_all(test.Folder() + "moved", ec);
    fs::remove(test.Folder() + "moved.txt", ec);
    const plat::DateTime before = ToUtc8(plat::UtcNow());
    WriteLog(kLogPdj, "[Test]before");
    const std::string file = test.DayFileOf(kLogPdj, before);
    if (file.empty()) GTEST_SKIP() << "local midnight passed during the test";
    ASSERT_EQ(Lines(ReadFileBytes(file)).size(), 1u);
    std::string why;
    const Outcome outcome = MakeChange(c, test.Folder(), file, &why);
    if (outcome == Outcome::kUnavailable) continue;  // no Unix shell beside this Windows
    // Under Wine the day file itself is never deleted or moved through Windows while it is
    // open: the lines written to it after would be lost with it (Wine shows no pending delete).
    const bool file_itself = c.change == Change::kFileDeleted || c.change == Change::kFileMoved;
    if (plat::OpenFileRefusesDelete() && c.by == By::kSystem && file_itself) {
      EXPECT_EQ(outcome, Outcome::kRefused);
    }
    write_next_and_after();
    if (test.DayFileOf(kLogPdj, before).empty())
      GTEST_SKIP() << "local midnight passed during the test";

    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadFileBytes(file))) messages.push_back(line.substr(25));
    if (outcome == Outcome::kRefused) {
      // Refused only where the open file refuses it (Wine), or, on any Windows, a move or
      // delete of the folder that holds an open file.
      const bool folder = c.change == Change::kFolderDeleted || c.change == Change::kFolderMoved;
      EXPECT_TRUE(plat::OpenFileRefusesDelete() || (plat::kPathSeparator == '\\' && folder))
          << why;
      if (plat::OpenFileRefusesDelete()) {
        EXPECT_EQ(messages,
                  (std::vector<std::string>{"[Test]before", "[Test]next", "[Test]after"}));
      } else {
        // Windows may have deleted the shared file before it refused its folder: the lines
        // after are in the file under the name, whichever it is.
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
                  (std::vector<std::string>{"[Test]next", "[Test]after"}));
      }
      continue;
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"[Test]next", "[Test]after"}));
    const std::string old = MovedDayFile(c, test.Folder(), file);
    if (!old.empty()) {
      const auto old_lines = Lines(ReadFileBytes(old));
      ASSERT_EQ(old_lines.size(), 1u);
      EXPECT_EQ(old_lines[0].substr(25), "[Test]before");
    }
  }
  CloseLogFiles();
}

TEST_F(WriteLogTest, TheVeryNextLineAfterADeletedOrMovedFileOrFolderMakesThemAgain) {
  ExpectTheNextWriteMakesThemAgain(*this, [] {
    WriteLog(kLogPdj, "[Test]next");
    WriteLog(kLogPdj, "[Test]after");
  });
}

TEST_F(WriteLogTest, APairOfLinesAfterADeletedOrMovedFileOrFolderMakesThemAgain) {
  ExpectTheNextWriteMakesThemAgain(*this,
                                   [] { WriteLogPair(kLogPdj, "[Test]next", "[Test]after"); });
}

TEST_F(WriteLogTest, BothKindsFromManyThreadsNeverInterleave) {
  // Even threads write TWP lines, odd ones PDJ lines.
  ExpectWholeLinesFromThreads(
      [](int t) { return static_cast<uint32_t>(t % 2 == 0 ? kLogTwp : kLogPdj); }, 100, 200);
}

TEST(AddSeconds, CarriesAcrossDaysMonthsAndYearsBothWays) {
  const struct {
    plat::DateTime from;
    int64_t seconds;
    const char* to;
  } cases[] = {
      {At(2024, 3, 4, 23, 59, 59, 7), 1, "2024-03-05 00:00:00.007"},
      {At(2024, 3, 5, 0, 0, 0, 0), -1, "2024-03-04 23:59:59.000"},
      {At(2024, 2, 28, 12, 0, 0, 0), 86400, "2024-02-29 12:00:00.000"},
      {At(2023, 2, 28, 12, 0, 0, 0), 86400, "2023-03-01 12:00:00.000"},
      {At(2024, 12, 31, 23, 0, 0, 0), 3600, "2025-01-01 00:00:00.000"},
      {At(2025, 1, 1, 0, 0, 0, 0), -86400 * 366LL, "2024-01-01 00:00:00.000"},
      {At(2024, 3, 4, 10, 20, 30, 0), 0, "2024-03-04 10:20:30.000"},
      {At(2024, 3, 4, 10, 20, 30, 0), 40LL * 86400, "2024-04-13 10:20:30.000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(AddSeconds(c.from, c.seconds)), c.to) << Show(c.from) << " " << c.seconds;
}

TEST(ParseLogFileName, OnlyTheDriversOwnNamesWithARealDate) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"TWP.2026-01-01.txt", true},   {"PDJ.2024-02-29.txt", true},
      {"PDJ.2000-02-29.txt", true},   {"PDJ.2023-02-29.txt", false},  // not a leap year
      {"PDJ.1900-02-29.txt", false},  {"PDJ.2024-04-31.txt", false},
      {"PDJ.2024-13-01.txt", false},  {"PDJ.2024-00-10.txt", false},
      {"PDJ.2024-01-00.txt", false},  {"PDJ.0000-01-01.txt", false},
      {"pdj.2024-01-01.txt", false},  {"PDJ.2024-01-01.TXT", false},
      {"PDJ.2024-1-01.txt", false},   {"PDJ.2024-01-01.txt.bak", false},
      {"PDJ.2024-01-01.txt ", false}, {"xPDJ.2024-01-01.txt", false},
      {"PDJ.2024_01_01.txt", false},  {"PDJ.20a4-01-01.txt", false},
      {"TP.2024-01-01.txt", false},   {"Printer.2024-01-01.txt", false},
      {"PDJ.+024-01-01.txt", false},  {"", false},
  };
  for (const auto& c : cases) {
    plat::DateTime date{};
    EXPECT_EQ(ParseLogFileName(c.name, &date), c.valid) << c.name;
  }
  plat::DateTime date{};
  ASSERT_TRUE(ParseLogFileName("TWP.2026-03-09.txt", &date));
  EXPECT_EQ(date.year, 2026);
  EXPECT_EQ(date.month, 3);
  EXPECT_EQ(date.day, 9);
}

// A Log folder with day files of many dates and files that only look like them.
class RetentionTest : public WriteLogTest {
 protected:
  void SetUp() override {
    WriteLogTest::SetUp();
    std::error_code ec;
    fs::create_directories(LogFolder(), ec);
  }
  std::string InLog(const std::string& name) { return LogFolder() + plat::kPathSeparator + name; }
  void Make(const std::string& name) { testing_support::WriteFileBytes(InLog(name), "x"); }
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(LogFolder()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Messages(const plat::DateTime& day) {
    std::vector<std::string> out;
    for (const auto& line : Lines(ReadFileBytes(LogFileName(LogFolder(), kLogPdj, day))))
      out.push_back(line.substr(25));
    return out;
  }
};

TEST_F(RetentionTest, DeletesOnlyTheDriversDayFilesOlderThanTheKeptDays) {
  const std::vector<std::string> kept = {
      "PDJ.2026-02-01.txt",      // 30 days before 2026-03-03: kept
      "PDJ.2026-03-03.txt",      // today
      "PDJ.2026-03-04.txt",      // a date to come
      "PDJ.2026-02-29.txt",      // no such date
      "PDJ.2025-13-01.txt",      // no such month
      "pdj.2020-01-01.txt",      // another name
      "TWP.2020-01-01.txt.bak",  // another name
      "Printer.2020-01-01.txt",  // another kind
      "notes.txt",
  };
  const std::vector<std::string> old = {
      "PDJ.2026-01-31.txt",  // 31 days before
      "TWP.2026-01-31.txt", "TWP.2025-12-31.txt", "PDJ.2024-02-29.txt", "TWP.1999-06-15.txt",
  };
  for (const auto& n : kept) Make(n);
  for (const auto& n : old) Make(n);
  // A folder with a day file's name is not a file.
  std::error_code ec;
  fs::create_directory(InLog("PDJ.2019-01-01.txt"), ec);
  ASSERT_FALSE(ec);

  const plat::DateTime today = At(2026, 3, 3, 10, 0, 0, 0);
  EXPECT_EQ(DeleteLogsOlderThan(LogFolder(), today, 30), static_cast<int>(old.size()));

  std::vector<std::string> expected = kept;
  expected.push_back("PDJ.2019-01-01.txt");
  // Today's real PDJ file gets the deletion lines.
  const std::string pdj_today =
      fs::path(LogFileName(LogFolder(), kLogPdj, LogLocalNow())).filename().string();
  if (std::find(expected.begin(), expected.end(), pdj_today) == expected.end())
    expected.push_back(pdj_today);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Left(), expected);

  std::vector<std::string> sorted_old = old;
  std::sort(sorted_old.begin(), sorted_old.end());
  std::vector<std::string> lines;
  // "[WriteLog]删除过期日志文件[...]" as GBK bytes.
  for (const auto& n : sorted_old)
    lines.push_back("[WriteLog]\xC9\xBE\xB3\xFD\xB9\xFD\xC6\xDA\xC8\xD5\xD6\xBE\xCE\xC4\xBC\xFE[" +
                    n + "]");
  EXPECT_EQ(Messages(LogLocalNow()), lines);

  // A second sweep finds nothing more.
  EXPECT_EQ(DeleteLogsOlderThan(LogFolder(), today, 30), 0);
  // One day kept: yesterday stays, the day before goes.
  Make("PDJ.2026-03-02.txt");
  Make("PDJ.2026-03-01.txt");
  EXPECT_EQ(DeleteLogsOlderThan(LogFolder(), today, 1), 2);  // 03-01 and 02-01
  EXPECT_TRUE(fs::exists(InLog("PDJ.2026-03-02.txt")));
  EXPECT_FALSE(fs::exists(InLog("PDJ.2026-03-01.txt")));
}

TEST_F(RetentionTest, RunsAtEachNewLocalDateOnlyWhenAskedFor) {
  const plat::DateTime now = LogLocalNow();
  const int64_t to_last_second =
      (23 - now.hour) * 3600 + (59 - now.minute) * 60 + (59 - now.second);
  SetLogClockOffset(to_last_second);
  const plat::DateTime today = LogLocalNow();
  // Two days before tomorrow, with two days kept: deleted on the day after.
  const plat::DateTime gone = AddSeconds(today, -2 * 86400);
  const plat::DateTime kept = AddSeconds(today, -86400);
  const std::string gone_name =
      fs::path(LogFileName(LogFolder(), kLogTwp, gone)).filename().string();
  const std::string kept_name =
      fs::path(LogFileName(LogFolder(), kLogTwp, kept)).filename().string();
  Make(gone_name);
  Make(kept_name);

  // Not asked for: a new date deletes nothing.
  DeviceTables.DeleteOldLogs = 0;
  WriteLog(kLogPdj, "[Test]today");
  SetLogClockOffset(to_last_second + 1);
  WriteLog(kLogPdj, "[Test]tomorrow");
  EXPECT_TRUE(fs::exists(InLog(gone_name)));

  // Asked for, two days kept: the first line of the next date sweeps, once.
  DeviceTables.DeleteOldLogs = 2;
  SetLogClockOffset(to_last_second + 1 + 86400);
  const plat::DateTime after = LogLocalNow();
  WriteLog(kLogTwp, "[Test]the day after");
  WriteLog(kLogPdj, "[Test]the day after");
  if (LogLocalNow().day != after.day) GTEST_SKIP() << "the clock moved across a second";
  EXPECT_FALSE(fs::exists(InLog(gone_name)));
  EXPECT_FALSE(fs::exists(InLog(kept_name)));  // three days before the day after
  const auto messages = Messages(after);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].substr(0, 10), "[WriteLog]");
  EXPECT_NE(messages[0].find(gone_name), std::string::npos);
  EXPECT_NE(messages[1].find(kept_name), std::string::npos);
  EXPECT_EQ(messages[2], "[Test]the day after");
}

// A link in the Log folder named like an old day file, pointing outside it: the file it points
// to stays whole (the link itself may be unlinked or left), and the plain old file beside it
// goes.
TEST_F(RetentionTest, ALinkNamedLikeAnOldDayFileIsNeverFollowed) {
  testing_support::WriteFileBytes(dir_.path() + "outside.txt", "keep me");
  if (!testing_support::MakeSymbolicLink(LogFolder(), "PDJ.2020-01-01.txt", "../outside.txt"))
    GTEST_SKIP() << "no symbolic link can be made here";
  Make("PDJ.2020-01-02.txt");
  const plat::DateTime today = LogLocalNow();
  EXPECT_EQ(DeleteLogsOlderThan(LogFolder(), today, 30), 1);
  EXPECT_EQ(ReadFileBytes(dir_.path() + "outside.txt"), "keep me");
  EXPECT_FALSE(fs::exists(InLog("PDJ.2020-01-02.txt")));
}

TEST_F(RetentionTest, AFileThatCannotBeDeletedIsReportedOnceAndLeft) {
  Make("PDJ.2020-01-01.txt");
  Make("PDJ.2020-01-02.txt");
  const plat::DateTime today = LogLocalNow();
  WriteLog(kLogPdj, "[Test]open today's file");
  std::error_code ec;
  if (plat::kPathSeparator == '\\') {
    // Windows: a read-only file is not deleted.
    fs::permissions(InLog("PDJ.2020-01-01.txt"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  } else {
    // POSIX: a read-only folder keeps its files; today's file is open already.
    fs::permissions(LogFolder(), fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace, ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  struct Restore {
    std::string folder, file;
    ~Restore() {
      std::error_code e;
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, e);
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, e);
    }
  } restore{LogFolder(), InLog("PDJ.2020-01-01.txt")};
  // Where the system lets this user delete anyway (POSIX root), there is nothing to see.
  const std::string probe = InLog("probe.txt");
  testing_support::WriteFileBytes(probe, "x");
  if (plat::kPathSeparator != '\\' && fs::exists(probe))
    GTEST_SKIP() << "a read-only folder does not stop this user (root) from deleting";

  const int first = DeleteLogsOlderThan(LogFolder(), today, 30);
  const int second = DeleteLogsOlderThan(LogFolder(), AddSeconds(today, 86400), 30);
  if (LogLocalNow().day != today.day) GTEST_SKIP() << "local midnight passed during the test";
  EXPECT_TRUE(fs::exists(InLog("PDJ.2020-01-01.txt")));
  // "[WriteLog]过期日志文件无法删除[...]" as GBK bytes.
  const std::string refused =
      "[WriteLog]\xB9\xFD\xC6\xDA\xC8\xD5\xD6\xBE\xCE\xC4\xBC\xFE\xCE\xDE\xB7\xA8\xC9\xBE\xB3\xFD["
      "PDJ.2020-01-01.txt]";
  // Said once, with the system's reason after it.
  int reported = 0;
  for (const auto& m : Messages(today)) {
    if (m.compare(0, refused.size(), refused) != 0) continue;
    ++reported;
    EXPECT_TRUE(testing_support::EndsWithOsReason(m, refused)) << m;
  }
  EXPECT_EQ(reported, 1);
  if (plat::kPathSeparator == '\\') {
    // Only the read-only file stays; the other one is gone.
    EXPECT_EQ(first + second, 1);
    EXPECT_FALSE(fs::exists(InLog("PDJ.2020-01-02.txt")));
  } else {
    EXPECT_EQ(first + second, 0);
    EXPECT_TRUE(fs::exists(InLog("PDJ.2020-01-02.txt")));
  }
}

}  // namespace

namespace {

// Waits (bounded) until `done` holds; true when it did.
template <typename F>
bool WaitFor(F done, int limit_ms = 10000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (done()) return true;
    plat::SleepMs(10);
  }
  return done();
}

// The closing of kept day files: by the tick when their date has ended, when they had no line
// for a while, and at once when the other kind begins a new date. The log's clock is set to
// fixed moments of a date of its own, so the real hour does not matter. Windows (the product)
// shares the kept file for delete, so an archive job's move or delete succeeds even while it is
// held, and the closing is what lets the Log folder be moved; under Wine the kept file refuses
// them while it is held, so there these tests show through the system's own calls that nothing
// is held; natively LogFileOpen shows it. Wine cannot show Windows' pending delete on a shared
// handle (a delete through a Windows call keeps the name and contents until the last close).
class KeptFileTest : public WriteLogTest {
 public:  // for the checks that several tests share
  void TearDown() override {
    SetLogFileTiming(-1, -1);
    WriteLogTest::TearDown();
  }
  // The log's local clock at `local` now (within the second).
  static void ClockAt(const plat::DateTime& local) {
    const int64_t now_s = plat::UtcMilliseconds() / 1000;
    SetLogClockOffset(EpochSeconds(local) - 8 * 3600 - now_s);
  }
  std::string InLog(const std::string& name) { return LogFolder() + plat::kPathSeparator + name; }
  std::vector<std::string> MessagesOf(const std::string& file) {
    std::vector<std::string> out;
    for (const auto& line : Lines(ReadFileBytes(file))) out.push_back(line.substr(25));
    return out;
  }
};

TEST_F(KeptFileTest, AnEndedDaysFilesAreClosedWithoutALineAndCanBeMovedAndDeleted) {
  SetLogFileTiming(0, 50);  // never for idleness: only the end of their date closes them
  ClockAt(At(2030, 6, 14, 23, 59, 57, 0));
  WriteLog(kLogTwp, "[Test]twp of the day");
  WriteLog(kLogPdj, "[Test]pdj of the day");
  ASSERT_TRUE(LogFileOpen(kLogTwp));
  ASSERT_TRUE(LogFileOpen(kLogPdj));
  // Ten seconds after midnight, with no line since.
  ClockAt(At(2030, 6, 15, 0, 0, 10, 0));
  EXPECT_TRUE(WaitFor([] { return !LogFileOpen(kLogTwp) && !LogFileOpen(kLogPdj); }));
  // The archive job, through the system's own calls.
  std::error_code ec;
  fs::rename(InLog("PDJ.2030-06-14.txt"), dir_.path() + "archived.txt", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(fs::remove(InLog("TWP.2030-06-14.txt"), ec)) << ec.message();
  // The next call's lines land in the new date's files.
  WriteLog(kLogTwp, "[Test]twp next day");
  WriteLog(kLogPdj, "[Test]pdj next day");
  EXPECT_EQ(MessagesOf(InLog("TWP.2030-06-15.txt")), std::vector<std::string>{"[Test]twp next day"});
  EXPECT_EQ(MessagesOf(InLog("PDJ.2030-06-15.txt")), std::vector<std::string>{"[Test]pdj next day"});
  EXPECT_EQ(MessagesOf(dir_.path() + "archived.txt"),
            std::vector<std::string>{"[Test]pdj of the day"});
  EXPECT_FALSE(fs::exists(InLog("TWP.2030-06-14.txt")));
}

// Write TWP on a day and PDJ on the next: the TWP file of the day before is let go at once, by
// the PDJ line, not by the tick (which does not look during the test) nor by a TWP line.
TEST_F(KeptFileTest, AFileOfAnEarlierDayIsClosedWhenTheOtherKindBeginsTheNextDay) {
  SetLogFileTiming(0, 3600 * 1000);
  ClockAt(At(2030, 6, 14, 23, 59, 57, 0));
  WriteLog(kLogTwp, "[Test]twp of the day");
  ClockAt(At(2030, 6, 15, 0, 0, 2, 0));
  WriteLog(kLogPdj, "[Test]pdj of the next day");
  EXPECT_FALSE(LogFileOpen(kLogTwp));
  EXPECT_TRUE(LogFileOpen(kLogPdj));
  std::error_code ec;
  EXPECT_TRUE(fs::remove(InLog("TWP.2030-06-14.txt"), ec)) << ec.message();
}

// A day file without a line for a while is closed, so that it, or the whole Log folder, can be
// moved while the driver is quiet; nothing written before the move is lost and the next line
// makes a new file. The first case keeps the usual timing (closed within a few seconds, well
// before 5 s); the others a short one.
TEST_F(KeptFileTest, AQuietDayFileIsClosedSoItOrItsFolderCanBeMoved) {
  const struct {
    const char* name;
    bool folder;      // the Log folder is moved, else the day file
    int idle_ms;      // -1: the usual
  } cases[] = {{"file moved, usual timing", false, -1},
               {"folder moved", true, 200},
               {"file moved", false, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLogFileTiming(c.idle_ms, c.idle_ms < 0 ? -1 : 50);
    CloseLogFiles();
    std::error_code ec;
    fs::remove_all(LogFolder(), ec);
    fs::remove_all(dir_.path() + "moved", ec);
    ClockAt(At(2030, 6, 14, 12, 0, 0, 0));
    WriteLog(kLogPdj, "[Test]before");
    const std::string file = InLog("PDJ.2030-06-14.txt");
    ASSERT_TRUE(LogFileOpen(kLogPdj));
    EXPECT_TRUE(WaitFor([] { return !LogFileOpen(kLogPdj); }, 5000));
    std::string moved;
    if (c.folder) {
      fs::rename(LogFolder(), dir_.path() + "moved", ec);
      moved = dir_.path() + "moved" + plat::kPathSeparator + "PDJ.2030-06-14.txt";
    } else {
      fs::create_directories(dir_.path() + "moved", ec);
      moved = dir_.path() + "moved" + plat::kPathSeparator + "archived.txt";
      fs::rename(file, moved, ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    WriteLog(kLogPdj, "[Test]after");
    EXPECT_EQ(MessagesOf(file), std::vector<std::string>{"[Test]after"});
    EXPECT_EQ(MessagesOf(moved), std::vector<std::string>{"[Test]before"});
  }
}

// Lines that find no file to go to (here a plain file named Log stands where the folder must be
// made) wait, in order, and are written once the file can be made, by the tick, without another
// line; what does not fit the wait is counted and the count logged. On Windows 7 the same wait
// serves a day file whose delete is pending while another process still holds it (its name is
// refused to everyone until then): Wine has no such state to show.
// Lines written one at a time, or (`pairs`) two at a time through WriteLogPair: those that find
// no file wait in order, and every line that could not wait is counted, a pair's as two.
void ExpectHeldLinesInOrderAndTheRestCounted(KeptFileTest& test, bool pairs) {
  SetLogFileTiming(0, 50);
  test.ClockAt(At(2030, 6, 14, 12, 0, 0, 0));
  CloseLogFiles();
  std::error_code ec;
  fs::remove_all(LogFolder(), ec);
  testing_support::WriteFileBytes(LogFolder(), "in the way");
  constexpr int kLines = 300;
  const std::string filler(90, 'w');
  auto held = [&filler](int i) { return "[Test]held " + std::to_string(i) + " " + filler; };
  for (int i = 0; i < kLines; i += pairs ? 2 : 1) {
    if (pairs)
      WriteLogPair(kLogPdj, held(i).c_str(), held(i + 1).c_str());
    else
      WriteLog(kLogPdj, held(i).c_str());
  }
  EXPECT_FALSE(fs::is_directory(LogFolder()));
  fs::remove(LogFolder(), ec);
  const std::string file = test.InLog("PDJ.2030-06-14.txt");
  ASSERT_TRUE(WaitFor([&] { return !Lines(ReadFileBytes(file)).empty(); }));
  WriteLog(kLogPdj, "[Test]after");
  const auto messages = test.MessagesOf(file);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.back(), "[Test]after");
  // "[WriteLog]日志文件无法打开，丢失[n]行" as GBK bytes.
  const std::string lost = "[WriteLog]\xC8\xD5\xD6\xBE\xCE\xC4\xBC\xFE\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA"
                           "\xA3\xAC\xB6\xAA\xCA\xA7[";
  const std::string& said = messages[messages.size() - 2];
  ASSERT_EQ(said.compare(0, lost.size(), lost), 0) << said;
  const int lost_count = std::atoi(said.c_str() + lost.size());
  // Why the lines were lost: the system's reason for the open that failed.
  EXPECT_TRUE(
      testing_support::EndsWithOsReason(said, lost + std::to_string(lost_count) + "]\xD0\xD0"))
      << said;
  const int kept = static_cast<int>(messages.size()) - 2;
  EXPECT_GT(kept, 100);
  EXPECT_EQ(kept + lost_count, kLines);
  for (int i = 0; i < kept; ++i)
    EXPECT_EQ(messages[i], held(i));
}

TEST_F(KeptFileTest, LinesThatFindNoFileWaitInOrderAndTheRestAreCounted) {
  ExpectHeldLinesInOrderAndTheRestCounted(*this, false);
}

TEST_F(KeptFileTest, PairsThatFindNoFileWaitInOrderAndTheRestAreCountedByLine) {
  ExpectHeldLinesInOrderAndTheRestCounted(*this, true);
}

// The process end's writer is the same writer alone: the same stamp, day file and whole line,
// and a deleted Log folder is made again (the unload line of a process whose Log was deleted).
TEST_F(KeptFileTest, TheProcessEndsLinesAreTheWritersOwnAndMakeTheLogFolderAgain) {
  ClockAt(At(2030, 6, 14, 12, 0, 0, 0));
  WriteLog(kLogTwp, "[Test]before");
  CloseLogFiles();
  std::error_code ec;
  fs::remove_all(LogFolder(), ec);
  ASSERT_FALSE(fs::exists(LogFolder()));
  const char* unload = "[DllMain]-------------动态库卸载------------------";
  const std::string long_text = "[Test]" + std::string(3000, 'z');
  WriteLogAtProcessEnd(kLogTwp, unload);
  WriteLogAtProcessEnd(kLogTwp, long_text.c_str());
  WriteLogAtProcessEnd(kLogPdj, "[Test]pdj at the end");
  WriteLog(kLogTwp, "[Test]usual");
  const auto lines = Lines(ReadFileBytes(InLog("TWP.2030-06-14.txt")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 12), "[2030-06-14 ");
  EXPECT_EQ(lines[0].substr(25),
            "[DllMain]-------------\xB6\xAF\xCC\xAC\xBF\xE2\xD0\xB6\xD4\xD8------------------");
  EXPECT_EQ(lines[1].substr(25), long_text);
  EXPECT_EQ(lines[2].substr(25), "[Test]usual");
  for (const auto& line : lines) {
    EXPECT_EQ(line[24], ']');
    EXPECT_EQ(line.substr(0, 12), lines[2].substr(0, 12));
  }
  EXPECT_EQ(MessagesOf(InLog("PDJ.2030-06-14.txt")),
            std::vector<std::string>{"[Test]pdj at the end"});
}

}  // namespace
