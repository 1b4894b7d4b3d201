// The configuration loader: keys, defaults, checks, replacements and the messages it writes,
// from an INI file written beside a test library folder.
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/device_tables.h"
#include "core/log.h"
#include "tables_fixture.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::Lines;
using testing_support::LogFilesOf;
using testing_support::PathExists;
using testing_support::ReadFileBytes;
using testing_support::ResetTables;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

using Messages = std::vector<std::string>;

// Fixed texts of the loader, as they reach the log.
const std::string kSummary30 = "[InitializeData]日志级别:[0],日志保留天数:[30]";
// The Chinese ticket template as the loader stores it, without a leading '@'. The tests expect it
// for a ticket screen whose key is missing, and for either kind of screen whose Chinese template
// is refused.
const std::string kTwpCN = "请*到#号窗口";

// A test here writes an INI into the fixture's folder, runs the loader through Load, then reads
// the result from two sides: the values in DeviceTables and the messages that Logged gathers from
// the log files.
class ConfigTest : public testing_support::TablesFixture {
 protected:
  // Writes the INI (GBK bytes as compiled) and loads it.
  void Load(const std::string& ini) {
    WriteFileBytes(dir_.file(kConfigFileName), ini);
    LoadAsIs();
  }
  // Runs the loader on whatever the folder holds. Called without Load it meets a folder with no
  // INI, which is the missing-file case.
  void LoadAsIs() { InitializeData(); }

  // The messages of every day's log file of `kind`, without their time stamps.
  Messages Logged(uint32_t kind = kLogPdj) {
    Messages out;
    // A kind other than kLogTwp reads the PDJ files. The time stamp takes the first 25 bytes of a
    // line; a shorter line is kept with a marker, so it shows up as a mismatch where substr would
    // throw.
    for (const auto& line : Lines(LogFilesOf(LogFolder(), kind == kLogTwp ? "TWP" : "PDJ")))
      out.push_back(line.size() >= 25 ? line.substr(25) : "<short line>" + line);
    return out;
  }
};

// A valid Log section, so that only the messages under test appear besides the summary.
const std::string kQuietLog = "[Log]\nLogLevel=0\nLogSavedDays=30\n";

TEST_F(ConfigTest, NoFileWritesTheMessageSequenceAndTakesEveryDefault) {
  // Both fields get values that differ from the expected defaults, so the zeros checked further
  // down prove that the loader wrote them. Wireless[1] counts from zero and is therefore the
  // record of group 2.
  DeviceTables.LogLevel = 2;
  DeviceTables.Wireless[1].Opened = 1;
  LoadAsIs();

  // The lists are compared whole, so a changed order, a missing line or an extra one fails the
  // test. Each fault is followed by the default taken for it, and the summary closes the sequence
  // with the values in force.
  const Messages expected = {
      "[InitializeData]配置文件不存在",
      // The folder looked in: the library's, whole.
      "[InitializeData]查找配置文件的目录:[" + dir_.path() + "]",
      "[InitializeData]日志级别读取错误:[]",
      "[InitializeData]日志级别使用默认设置:[0]",
      "[InitializeData]日志_删除设置错误:[]",
      "[InitializeData]日志_删除设置使用默认天数:[30]",
      kSummary30,
  };
  const Messages logged = Logged();
  EXPECT_EQ(logged, expected);
  // The first message as raw GBK bytes, so that an encoding fault cannot hide.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "[InitializeData]\xC5\xE4\xD6\xC3\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA");
  EXPECT_EQ(LogFilesOf(LogFolder(), "TWP"), "");

  EXPECT_EQ(DeviceTables.LogLevel, 0);
  for (int g = 1; g <= kGroupCount; ++g) {
    const WirelessConfig& w = *WirelessOf(g);
    EXPECT_EQ(w.Enabled, 0);
    EXPECT_EQ(w.ConnectType, 1);
    // The default port depends on the section: group 1 gets 0, group 4 gets 3.
    EXPECT_EQ(w.ComPort, g - 1);
    EXPECT_STREQ(w.IP, "127.0.0.1");
    EXPECT_EQ(w.HasWirelessACK, 0);
    EXPECT_EQ(w.Opened, 0);
  }
  for (int s = 1; s <= kTwpCount; ++s) {
    const TwpConfig& t = *TwpOf(s);
    EXPECT_EQ(t.Enabled, 0);
    EXPECT_EQ(t.GroupNo, 1);
    EXPECT_EQ(t.NoInGroup, 1);
    EXPECT_EQ(t.Width, 8);
    EXPECT_EQ(t.Height, 4);
    EXPECT_EQ(t.ShowTicketStyle, 1);
    EXPECT_EQ(t.Language, 1);
    EXPECT_EQ(std::string(t.ShowStyleCN), kTwpCN);
    EXPECT_STREQ(t.ShowStyleEN, "*");
    EXPECT_EQ(t.ShowTime, 65535);
    // Without a ShowWindows key the list names the windows in order, starting from 1 and filling
    // the whole array.
    for (int i = 0; i < kShowWindowsEntries; ++i) EXPECT_EQ(t.ShowWindows[i], i + 1);
  }
  for (int s = 1; s <= kLineScreenCount; ++s) {
    const LineScreenConfig& l = *LineOf(s);
    EXPECT_EQ(l.Enabled, 0);
    EXPECT_EQ(l.GroupNo, 1);
    EXPECT_EQ(l.NoInGroup, 1);
    EXPECT_EQ(l.Width, 8);
    EXPECT_EQ(l.Height, 4);
    EXPECT_EQ(l.ShowTicketStyle, 1);
    EXPECT_EQ(l.Alignment, 1);
    EXPECT_EQ(l.Language, 1);
    EXPECT_STREQ(l.ShowStyleCN, "*");  // the default "@*" without its '@'
    EXPECT_STREQ(l.ShowStyleEN, "*");
    EXPECT_EQ(l.ShowTime, 65535);
    EXPECT_EQ(l.IsVoiceAlone, 0);
  }
}

TEST_F(ConfigTest, CreatesTheLogFolder) {
  // Checked before the load, so that the folder found afterwards can only have come from the
  // loader.
  ASSERT_FALSE(PathExists(LogFolder()));
  Load(kQuietLog);
  EXPECT_TRUE(PathExists(LogFolder()));
  EXPECT_EQ(Logged(), Messages{kSummary30});
}

struct LevelCase {
  const char* line;   // the LogLevel line, or empty for no key
  const char* shown;  // the text the error message shows; nullptr when accepted
  uint16_t level;
};

// Each row runs the loader in a folder of its own with reset tables, so the log holds that row's
// lines alone. The rows show a check on the text as well as on the number: "02" passes as 2, while
// "+1" and "1 2" are refused although they begin like numbers.
TEST_F(ConfigTest, LogLevelIsCheckedAsDigitsZeroToTwo) {
  const LevelCase cases[] = {
      {"LogLevel=0\n", nullptr, 0},
      {"LogLevel=1\n", nullptr, 1},
      {"LogLevel=2\n", nullptr, 2},
      {"LogLevel=02\n", nullptr, 2},
      {"LogLevel = 1 \n", nullptr, 1},  // the reader trims the value
      {"LogLevel=3\n", "3", 0},
      {"LogLevel=-1\n", "-1", 0},
      {"LogLevel=1a\n", "1a", 0},
      {"LogLevel=\n", "", 0},
      {"LogLevel=65536\n", "65536", 0},
      {"LogLevel=+1\n", "+1", 0},
      {"LogLevel=1 2\n", "1 2", 0},
      {"LogLevel=99999999999999999999\n", "99999999999999999999", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    ResetTables(dir.path());
    // 7 is outside the accepted range and is not the default, so a loader that left the field
    // untouched would fail on each row.
    DeviceTables.LogLevel = 7;
    WriteFileBytes(dir.file(kConfigFileName),
                   std::string("[Log]\n") + c.line + "LogSavedDays=30\n");
    InitializeData();
    Messages expected;
    // A null pointer means accepted. An empty string is not null, so the row without a key and the
    // row with an empty value both expect the error message, with nothing between its brackets.
    if (c.shown) {
      expected.push_back(std::string("[InitializeData]日志级别读取错误:[") + c.shown + "]");
      expected.push_back("[InitializeData]日志级别使用默认设置:[0]");
    }
    expected.push_back("[InitializeData]日志级别:[" + std::to_string(c.level) +
                       "],日志保留天数:[30]");
    Messages logged;
    for (const auto& line : Lines(LogFilesOf(LogFolder(), "PDJ")))
      logged.push_back(line.substr(25));
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(DeviceTables.LogLevel, c.level);
  }
}

// The bounds are tested on both sides: 1 and 365 pass, 0 and 366 are replaced by 30. "030" is
// taken as decimal 30, so the leading zero does not make it octal.
TEST_F(ConfigTest, LogSavedDaysIsCheckedAsOneToThreeSixtyFive) {
  const struct {
    const char* value;
    bool accepted;
    int days;
  } cases[] = {{"1", true, 1},    {"365", true, 365}, {"030", true, 30},
               {"7", true, 7},    {"0", false, 30},   {"366", false, 30},
               {"-5", false, 30}, {"", false, 30},    {"10d", false, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    ResetTables(dir.path());
    WriteFileBytes(dir.file(kConfigFileName),
                   std::string("[Log]\nLogLevel=1\nLogSavedDays=") + c.value + "\n");
    InitializeData();
    Messages expected;
    if (!c.accepted) {
      expected.push_back(std::string("[InitializeData]日志_删除设置错误:[") + c.value + "]");
      expected.push_back("[InitializeData]日志_删除设置使用默认天数:[30]");
    }
    // The summary is written after the replacement, so a refused "366" appears here as 30. The
    // level stays 1 throughout, which shows that a fault in the days leaves the other key alone.
    expected.push_back("[InitializeData]日志级别:[1],日志保留天数:[" + std::to_string(c.days) +
                       "]");
    Messages logged;
    for (const auto& line : Lines(LogFilesOf(LogFolder(), "PDJ")))
      logged.push_back(line.substr(25));
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(DeviceTables.LogLevel, 1);
  }
}

// The key is a switch, but the field holds a number of days: with LogSavedDays=7 a 1 is stored as
// 7 and a 0 as 0. Code that reads the field must not expect a plain 0 or 1.
TEST_F(ConfigTest, DeleteOldLogsIsZeroOrOneAndKeepsTheSavedDays) {
  const struct {
    const char* line;  // the key as written, nullptr: no key
    bool accepted;
    uint16_t stored;  // LogSavedDays is 7
  } cases[] = {{nullptr, true, 0},
               {"DeleteOldLogs=0", true, 0},
               {"DeleteOldLogs=1", true, 7},
               {"DeleteOldLogs=01", true, 7},
               {"DeleteOldLogs=2", false, 0},
               {"DeleteOldLogs=", false, 0},
               {"DeleteOldLogs=-1", false, 0},
               {"DeleteOldLogs=1a", false, 0},
               {"DeleteOldLogs= 1", true, 7},
               {"DeleteOldLogs=1 1", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(missing)");
    TempDir dir;
    ResetTables(dir.path());
    // 99 is neither of the two results expected below, so an unwritten field is noticed.
    DeviceTables.DeleteOldLogs = 99;
    std::string ini = "[Log]\nLogLevel=0\nLogSavedDays=7\n";
    if (c.line) ini += std::string(c.line) + "\n";
    WriteFileBytes(dir.file(kConfigFileName), ini);
    InitializeData();
    // A missing key is silently taken as 0, while a key with an empty value is reported. These
    // messages follow the summary, unlike those for the level and the saved days, which come
    // before it.
    Messages expected = {"[InitializeData]日志级别:[0],日志保留天数:[7]"};
    if (!c.accepted) {
      // The line cannot be null here, because the row without a key is marked accepted. Cutting
      // off the key and '=' leaves the text that the message must show.
      const std::string value = std::string(c.line).substr(std::strlen("DeleteOldLogs="));
      expected.push_back("[InitializeData]删除过期日志设置错误:[" + value + "]");
      expected.push_back("[InitializeData]删除过期日志使用默认设置:[0]");
    }
    Messages logged;
    for (const auto& line : Lines(LogFilesOf(LogFolder(), "PDJ")))
      logged.push_back(line.substr(25));
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(DeviceTables.DeleteOldLogs, c.stored);
    CloseLogFiles();  // lets Windows remove the folder
  }
}

// With three days kept, the file from three days back is the oldest that stays; those from 4 and
// 40 days back go.
TEST_F(ConfigTest, DeleteOldLogsDeletesExpiredDayFilesAtLoad) {
  const plat::DateTime today = LogLocalNow();
  const std::string folder = LogFolder() + plat::kPathSeparator;
  // Builds the name of a TWP day file from its age. Going back by seconds lets AddSeconds handle
  // month and year ends.
  auto name = [&](int days_back) {
    plat::DateTime d = AddSeconds(today, -86400LL * days_back);
    char b[32];
    std::snprintf(b, sizeof b, "TWP.%04d-%02d-%02d.txt", d.year, d.month, d.day);
    return std::string(b);
  };
  // The loader has not run yet, so the test has to make the folder before it can put files there.
  ASSERT_TRUE(plat::CreateFolder(LogFolder().c_str()));
  for (int back : {3, 4, 40}) WriteFileBytes(folder + name(back), "x");
  // This name has the day files' prefix and ending but no date between them, so it has no age and
  // must survive.
  WriteFileBytes(folder + "TWP.keep.txt", "x");
  Load("[Log]\nLogLevel=0\nLogSavedDays=3\nDeleteOldLogs=1\n");
  // If the date changed after `today` was read, the file meant to be three days old may count as
  // four days old and be deleted, so the checks below would no longer hold.
  if (LogLocalNow().day != today.day) GTEST_SKIP() << "local midnight passed during the test";
  EXPECT_TRUE(PathExists(folder + name(3)));
  EXPECT_FALSE(PathExists(folder + name(4)));
  EXPECT_FALSE(PathExists(folder + name(40)));
  EXPECT_TRUE(PathExists(folder + "TWP.keep.txt"));
  // Deletion comes after the summary, oldest file first. The removed files belong to the TWP log,
  // yet the lines about them are found in the PDJ log, which Logged reads by default.
  const Messages expected = {"[InitializeData]日志级别:[0],日志保留天数:[3]",
                             "[WriteLog]删除过期日志文件[" + name(40) + "]",
                             "[WriteLog]删除过期日志文件[" + name(4) + "]"};
  EXPECT_EQ(Logged(), expected);
  CloseLogFiles();
}

TEST_F(ConfigTest, ReadsControllers) {
  // Section and key names match in any letter case, as [wireless3] and ENABLED show. [Wireless5]
  // lies beyond the last group and must be passed over without a message.
  Load(kQuietLog +
       "[Wireless1]\nEnabled=1\nConnectType=1\nComPort=5\nIP=10.0.0.1\nHasWirelessACK=1\n"
       "[Wireless2]\nEnabled=1\nConnectType=2\nIP=\n"
       "[wireless3]\nENABLED=257\nIP=192.168.100.200123456\n"
       "[Wireless4]\nConnectType=300\nComPort=-1\nHasWirelessACK=2\n"
       "[Wireless5]\nEnabled=1\n");
  const WirelessConfig& w1 = *WirelessOf(1);
  EXPECT_EQ(w1.Enabled, 1);
  EXPECT_EQ(w1.ConnectType, 1);
  EXPECT_EQ(w1.ComPort, 5);
  EXPECT_STREQ(w1.IP, "10.0.0.1");
  EXPECT_EQ(w1.HasWirelessACK, 1);

  const WirelessConfig& w2 = *WirelessOf(2);
  EXPECT_EQ(w2.ConnectType, 2);
  EXPECT_EQ(w2.ComPort, 1);  // missing: section number minus 1
  EXPECT_STREQ(w2.IP, "");   // present but empty: no default

  const WirelessConfig& w3 = *WirelessOf(3);
  EXPECT_EQ(w3.Enabled, 1);  // 257 in 8 bits
  EXPECT_EQ(w3.ComPort, 2);
  // Here the 15 characters kept are a complete dotted address, the longest form one can have; the
  // digits 123456 behind it are dropped.
  EXPECT_EQ(std::string(w3.IP), "192.168.100.200");  // a 22-character value keeps 15
  EXPECT_EQ(w3.IP[15], '\0');

  const WirelessConfig& w4 = *WirelessOf(4);
  EXPECT_EQ(w4.Enabled, 0);
  EXPECT_EQ(w4.ConnectType, 44);  // 300 & 0xFF, stored unchecked
  // -1 keeps its low 8 bits, which gives 255. The default port is for a missing key, not for an
  // odd value.
  EXPECT_EQ(w4.ComPort, 255);
  EXPECT_EQ(w4.HasWirelessACK, 2);
  EXPECT_STREQ(w4.IP, "127.0.0.1");
  // Out-of-range controller values are stored or cut without any message, so the summary stands
  // alone in the log.
  EXPECT_EQ(Logged(), Messages{kSummary30});
}

// Values from 0 to 3600 are stored as given, negative ones become 5 and larger ones 3600. Without
// the upper bound, 70000 would end up in 16 bits as 70000 - 65536 = 4464.
TEST_F(ConfigTest, ReconnectSecondsIsAPauseOfZeroToAnHour) {
  // Each row is one controller section's key; "" leaves the key out.
  struct Case {
    const char* line;
    int want;
  };
  const Case cases[] = {
      {"", 5},                      // missing: the default pause
      {"ReconnectSeconds=0\n", 0},  // 0: a lost line stays down
      {"ReconnectSeconds=1\n", 1},
      {"ReconnectSeconds=-1\n", 5},  // negative: the default, not a huge pause
      {"ReconnectSeconds=-3601\n", 5},
      {"ReconnectSeconds=3600\n", 3600},
      {"ReconnectSeconds=3601\n", 3600},     // over an hour: an hour
      {"ReconnectSeconds=70000\n", 3600},    // would wrap in the 16-bit field
      {"ReconnectSeconds=4294967295\n", 5},  // reads as -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line[0] != '\0' ? c.line : "missing");
    // The same key in every controller section, each read on its own.
    std::string ini = kQuietLog;
    for (int n = 1; n <= 4; ++n) ini += "[Wireless" + std::to_string(n) + "]\nEnabled=1\n" + c.line;
    // Each pass overwrites the INI and loads again into the same tables, so a row also proves that
    // nothing remains from the row before it.
    Load(ini);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(WirelessOf(n)->ReconnectSeconds, c.want) << n;
  }
  // One section's value never leaks into another's.
  Load(kQuietLog + "[Wireless2]\nReconnectSeconds=0\n[Wireless3]\nReconnectSeconds=9\n");
  EXPECT_EQ(WirelessOf(1)->ReconnectSeconds, 5);
  EXPECT_EQ(WirelessOf(2)->ReconnectSeconds, 0);
  EXPECT_EQ(WirelessOf(3)->ReconnectSeconds, 9);
  EXPECT_EQ(WirelessOf(4)->ReconnectSeconds, 5);
}

// The text is cut by length alone: it is not an address, and the loader does not check that it is
// one.
TEST_F(ConfigTest, IpOfTwentyCharactersKeepsFifteen) {
  Load(kQuietLog + "[Wireless1]\nIP=12345678901234567890\n");
  EXPECT_EQ(std::string(WirelessOf(1)->IP), "123456789012345");
}

// The values chosen differ from the defaults, so a key that was not read, or was stored in the
// wrong field, shows up.
TEST_F(ConfigTest, ReadsScreensKeyByKey) {
  Load(kQuietLog +
       "[Twp2]\nEnabled=1\nGroupNo=3\nNoInGroup=7\nWidth=10\nHeight=2\nShowTicketStyle=4\n"
       "Language=2\nShowStyleCN=*号\nShowStyleEN=No.*\nShowTime=70000\nShowWindows=3,5\n"
       "[Window9]\nEnabled=1\nGroupNo=260\nNoInGroup=4\nWidth=16\nHeight=1\nShowTicketStyle=2\n"
       "Alignment=0\nLanguage=3\nShowStyleCN=请*\nShowStyleEN=*-#\nShowTime=-1\n"
       "IsVoiceAlone=1\n");
  const TwpConfig& t = *TwpOf(2);
  EXPECT_EQ(t.Enabled, 1);
  EXPECT_EQ(t.GroupNo, 3);
  EXPECT_EQ(t.NoInGroup, 7);
  EXPECT_EQ(t.Width, 10);
  EXPECT_EQ(t.Height, 2);
  EXPECT_EQ(t.ShowTicketStyle, 4);
  EXPECT_EQ(t.Language, 2);
  EXPECT_EQ(std::string(t.ShowStyleCN), "*号");
  EXPECT_STREQ(t.ShowStyleEN, "No.*");
  // 70000 does not fit in 16 bits and the line screen's -1 is negative, so ShowTime must stay a
  // signed field wider than 16 bits.
  EXPECT_EQ(t.ShowTime, 70000);
  EXPECT_EQ(t.ShowWindows[0], 3);
  EXPECT_EQ(t.ShowWindows[1], 5);

  const LineScreenConfig& l = *LineOf(9);
  EXPECT_EQ(l.Enabled, 1);
  EXPECT_EQ(l.GroupNo, 4);  // 260 in 8 bits
  EXPECT_EQ(l.NoInGroup, 4);
  EXPECT_EQ(l.Width, 16);
  EXPECT_EQ(l.Height, 1);
  EXPECT_EQ(l.ShowTicketStyle, 2);
  EXPECT_EQ(l.Alignment, 0);
  EXPECT_EQ(l.Language, 3);
  EXPECT_EQ(std::string(l.ShowStyleCN), "请*");
  EXPECT_STREQ(l.ShowStyleEN, "*-#");
  EXPECT_EQ(l.ShowTime, -1);
  EXPECT_EQ(l.IsVoiceAlone, 1);
  EXPECT_EQ(Logged(), Messages{kSummary30});
}

TEST_F(ConfigTest, TemplatesNeedAStarLoseOneAtAndAreCutTo63Bytes) {
  // 100 characters in all, well over the 63 that a template field keeps.
  const std::string long_star = "*" + std::string(99, 'x');
  Load(kQuietLog +
       "[Twp1]\nShowStyleCN=@请*到#号窗口\nShowStyleEN=@@*\n"
       "[Twp2]\nShowStyleEN=Ticket\n"
       "[Twp3]\nShowStyleCN=@\nShowStyleEN=" +
       long_star +
       "\n"
       "[Twp4]\nShowStyleCN=@" +
       long_star +
       "\n"
       "[Window5]\nShowStyleCN=no ticket\nShowStyleEN=a*b\n"
       "[Window6]\nShowStyleEN=#\nShowStyleCN=@@\n"
       "[Twp13]\nShowStyleEN=never read\n"
       "[Window32]\nShowStyleCN=never read\n");
  // One leading '@' is removed and a second one stays, so "@@*" is stored as "@*". A refused text
  // is replaced by the default for its language.
  EXPECT_EQ(std::string(TwpOf(1)->ShowStyleCN), kTwpCN);
  EXPECT_STREQ(TwpOf(1)->ShowStyleEN, "@*");
  EXPECT_STREQ(TwpOf(2)->ShowStyleEN, "*");
  EXPECT_EQ(std::string(TwpOf(3)->ShowStyleCN), kTwpCN);
  EXPECT_EQ(std::string(TwpOf(3)->ShowStyleEN), long_star.substr(0, 63));
  // The '@' goes before the cut. In the other order the field would hold only 62 characters of the
  // text.
  EXPECT_EQ(std::string(TwpOf(4)->ShowStyleCN), long_star.substr(0, 63));
  EXPECT_EQ(std::string(LineOf(5)->ShowStyleCN), kTwpCN);  // the TWP default, not "@*"
  EXPECT_STREQ(LineOf(5)->ShowStyleEN, "a*b");
  EXPECT_STREQ(LineOf(6)->ShowStyleEN, "*");
  EXPECT_EQ(std::string(LineOf(6)->ShowStyleCN), kTwpCN);
  const char* field = TwpOf(3)->ShowStyleEN;
  // With fields of kTemplateBytes bytes, this confirms that the text cut at 63 is still ended by a
  // zero.
  for (int i = 63; i < kTemplateBytes; ++i) EXPECT_EQ(field[i], '\0');

  // The numbers in these messages count from zero: [Twp2] is reported as 1 and [Window5] as 4. The
  // text shown is the value as written, '@' included. For one screen the Chinese template is
  // checked first, although [Window6] lists the English one first. [Twp13] and [Window32] are past
  // the last screens and leave no line.
  const Messages expected = {
      kSummary30,
      "[InitializeData]图文屏[1]英文显示模板格式:[Ticket]",
      "[InitializeData]图文屏[2]中文显示模板格式错误:[@]",
      "[InitializeData]条屏[4]中文显示模板格式错误:[no ticket]",
      "[InitializeData]条屏[5]中文显示模板格式错误:[@@]",
      "[InitializeData]条屏[5]英文显示模板格式:[#]",
  };
  const Messages logged = Logged();
  EXPECT_EQ(logged, expected);
  // "[InitializeData]图文屏[1]英文显示模板格式:[Ticket]" as GBK bytes.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            "[InitializeData]\xCD\xBC\xCE\xC4\xC6\xC1[1]\xD3\xA2\xCE\xC4\xCF\xD4\xCA\xBE"
            "\xC4\xA3\xB0\xE5\xB8\xF1\xCA\xBD:[Ticket]");
}

// The rows fit this reading: a piece is cut to three characters, read as a number up to the first
// character that does not belong, and kept in 8 bits. So 1000 becomes 100, 300 becomes 300 - 256 =
// 44, and "   3" is cut to three blanks and gives 0.
TEST_F(ConfigTest, ShowWindowsParsing) {
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += (i > 1 ? "," : "") + std::to_string(i + 100);
  const struct {
    const char* line;       // the ShowWindows line of the section; empty: no key
    std::vector<int> head;  // the first entries; the rest must be 0
  } cases[] = {
      {"", {}},  // missing: 1..31, checked below
      {"ShowWindows=\n", {}},
      {"ShowWindows=7\n", {7}},
      {"ShowWindows=3,5\n", {3, 5}},
      {"ShowWindows=1000\n", {100}},
      {"ShowWindows=1,,2\n", {1, 0, 2}},
      {"ShowWindows=300,-1,12abc,x\n", {44, 255, 12, 0}},
      {"ShowWindows=1, 2,   3,+4\n", {1, 2, 0, 4}},
      {"ShowWindows=9,\n", {9, 0}},
  };
  std::string ini = kQuietLog;
  // Row i goes to section i + 1, so the nine rows fill [Twp1] to [Twp9] and leave [Twp10] free for
  // the long list.
  for (size_t i = 0; i < std::size(cases); ++i)
    ini += "[Twp" + std::to_string(i + 1) + "]\n" + cases[i].line;
  ini += "[Twp10]\nShowWindows=" + forty + "\n";
  Load(ini);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    const TwpConfig& t = *TwpOf(static_cast<int>(i + 1));
    std::vector<int> want(kShowWindowsEntries, 0);
    // The first two rows, the missing key and the empty value, both give the full default list.
    // The others start from zeros, so entries after the listed ones must be 0.
    if (i < 2)
      for (int k = 0; k < kShowWindowsEntries; ++k) want[k] = k + 1;
    for (size_t k = 0; k < cases[i].head.size(); ++k) want[k] = cases[i].head[k];
    EXPECT_EQ(std::vector<int>(t.ShowWindows, t.ShowWindows + kShowWindowsEntries), want);
  }
  // Only the first 31 pieces of a 40-piece list are taken.
  const TwpConfig& t10 = *TwpOf(10);
  // The list runs from 101 to 140; entry 0 holds 101, entry 30 holds 131, and 132 onwards is
  // dropped.
  for (int k = 0; k < kShowWindowsEntries; ++k) EXPECT_EQ(t10.ShowWindows[k], k + 101);
}

TEST_F(ConfigTest, RecordsAreZeroedBeforeTheirKeysAreRead) {
  // Old contents are planted in the records. A one-entry list and a one-character template cover
  // just the start of their fields, so leftover 9s or 'q's behind them would reveal a record that
  // was not cleared first.
  DeviceTables.Wireless[0].Opened = 1;
  DeviceTables.Twp[0].Width = 9;
  std::memset(DeviceTables.Twp[0].ShowWindows, 9, sizeof DeviceTables.Twp[0].ShowWindows);
  std::memset(DeviceTables.Line[0].ShowStyleEN, 'q', sizeof DeviceTables.Line[0].ShowStyleEN);
  Load(kQuietLog + "[Twp1]\nShowWindows=4\nWidth=2\n[Window1]\nShowStyleEN=*\n");
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 0);
  EXPECT_EQ(DeviceTables.Twp[0].Width, 2);
  EXPECT_EQ(DeviceTables.Twp[0].ShowWindows[0], 4);
  EXPECT_EQ(DeviceTables.Twp[0].ShowWindows[1], 0);
  // The whole field is compared by length, because a comparison as a C string would stop at the
  // first zero and miss what lies behind it.
  EXPECT_EQ(std::string(DeviceTables.Line[0].ShowStyleEN, kTemplateBytes),
            "*" + std::string(63, '\0'));
}

TEST_F(ConfigTest, MessagesAreWrittenWhateverTheLogLevel) {
  // Level 0 still writes a template fault; nothing of the loader goes to the TWP file.
  Load("[Log]\nLogLevel=0\nLogSavedDays=5\n[Twp12]\nShowStyleCN=x\n[Window31]\nShowStyleEN=y\n");
  // The parentheses around the braced list are needed: without them the macro would take its
  // commas as separators between arguments.
  EXPECT_EQ(Logged(), (Messages{"[InitializeData]日志级别:[0],日志保留天数:[5]",
                                "[InitializeData]图文屏[11]中文显示模板格式错误:[x]",
                                "[InitializeData]条屏[30]英文显示模板格式:[y]"}));
  EXPECT_TRUE(Logged(kLogTwp).empty());
}

}  // namespace
