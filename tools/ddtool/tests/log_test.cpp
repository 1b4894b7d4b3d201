// `ddtool log`: a day's two files merged and decoded, torn and non-GBK lines, the summary,
// --follow across the date change, and the log that the real library writes for a call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "driver_client.h"
#include "log_fixtures.h"
#include "log_view.h"
#include "sim.h"
#include "test_support.h"
#include "tool_test_support.h"

using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share

// The same date stands in the stamps of the fixture lines below, so a change here has to be made
// there as well; the file names follow this constant.
const char* const kDay = "2024-03-05";
// A TWP number to screen 2 and an open reply to controller 0x80, as the driver sends them.
const char* const kTwpNumber = "E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF ";
// Unlike the TWP number above, which stands on a line of its own after its message, this dump is
// joined to the end of its [KaiTong] message. The fixture thus holds both ways a dump can lie in a
// log.
const char* const kOpenReply = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF ";

// One day of an installation: two calls, one answered and one for a screen above 12, a
// packet that was queued, sent and acknowledged, and one that timed out.
class LogDay : public ::testing::Test {
 protected:
  // The TWP half has one call that is answered and one refused because 13 is above 12. Each call
  // is followed by a second line with the same tag, so a count of calls must not go by the tag
  // alone: four tagged lines make two calls.
  void SetUp() override {
    twp_ = {
        "[2024-03-05 07:00:00.100][DllMain]-------------动态库加载------------------",
        "[2024-03-05 "
        "07:00:01.000][ShowCallInfo]iAddr=[2]，pNumber=[B123]，ppWinId=[12]，pStyle=[1]",
        "[2024-03-05 07:00:01.900][ShowCallInfo]接收综合屏[2]操作返回数据包：001300000001"
        "0",
        "[2024-03-05 07:00:02.000][GetDeviceStatus]iAddr=[13]",
        "[2024-03-05 07:00:02.000][GetDeviceStatus]综合屏地址[13]不能大于12",
    };
    // Serial 7 enters the queue at 01.100, is sent at 01.300 and acknowledged at 01.800. The
    // summary's 700 ms therefore run from queueing, not from sending, which would give 500. Serial
    // 8 is queued at 03.000 and given up at 08.000, the one time-out. Moving a stamp changes these
    // expected results.
    pdj_ = {
        "[2024-03-05 07:00:00.500][tran_proc_wireless]轮询时发送『开通』响应命令，组号[1]",
        std::string("[2024-03-05 07:00:00.500][KaiTong]发送无线数据包『开通』：") + kOpenReply,
        "[2024-03-05 "
        "07:00:01.100][PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[7]",
        "[2024-03-05 "
        "07:00:01.300][ReturnOperMsg]发送数据包到第[1]组无线控制器，当前队列长度[1]，当前队列位置["
        "0]",
        kTwpNumber,
        "[2024-03-05 07:00:01.800][ProcWirelessACK]第[1]组返回无线ACK，队列位置[0]，队列流水号[7]",
        "[2024-03-05 "
        "07:00:03.000][PushOperCommand]设备操作命令进入第[2]组队列，队列长度[1]，队列流水号[8]",
        "[2024-03-05 07:00:08.000][Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[8]",
    };
  }
  // Kept apart from SetUp so that a test can add lines to twp_ or pdj_ first. Lines added after
  // this call do not reach the files.
  void Write() {
    WriteFileBytes(dir_.file(std::string("TWP.") + kDay + ".txt"), GbkLines(twp_) + twp_tail_);
    WriteFileBytes(dir_.file(std::string("PDJ.") + kDay + ".txt"), GbkLines(pdj_) + pdj_tail_);
  }
  TempDir dir_;
  // One element is one log line without its line end, in UTF-8; the conversion to GBK and the CR
  // LF come when the files are written. A dump on its own line counts as an element too.
  std::vector<std::string> twp_, pdj_;
  std::string twp_tail_, pdj_tail_;
};

TEST_F(LogDay, MergesBothFilesByTimeAndDecodesEveryDump) {
  Write();
  ToolRun r = Tool({"log", dir_.path(), "--date", kDay});
  ASSERT_EQ(r.code, 0) << r.err;
  // Pieces of lines in the order they must be printed, alternating between the two files, with
  // each decoding after the dump it explains. Lines left out of the list may stand between them.
  const std::vector<std::string> in_order = {
      "2024-03-05 07:00:00.100 TWP [DllMain]-------------动态库加载",
      "2024-03-05 07:00:00.500 PDJ [KaiTong]发送无线数据包『开通』：80 21",
      "= open reply to controller (0x80)",
      "2024-03-05 07:00:01.000 TWP [ShowCallInfo]iAddr=[2]，pNumber=[B123]",
      "2024-03-05 07:00:01.300 PDJ [ReturnOperMsg]发送数据包到第[1]组无线控制器",
      kTwpNumber,
      "= TWP number to TWP screen 2 (0xE2): B123, window 12",
      "2024-03-05 07:00:01.800 PDJ [ProcWirelessACK]",
      "2024-03-05 07:00:08.000 PDJ [Proc_OperateDevice_Socket]设备操作执行超时",
      "summary",
  };
  // The search resumes behind the end of the last match, so no two parts can be satisfied by the
  // same text. The ASSERT ends the test at the first miss, before an npos could be used as a
  // position.
  size_t at = 0;
  for (const auto& part : in_order) {
    const size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << r.out;
    at = found + part.size();
  }
  // These come from the summary and are looked for anywhere in the output, without regard to
  // order. The refused call counts under its result 402006, the answered one under 0.
  for (const char* line : {"calls: 2 (GetDeviceStatus 1, ShowCallInfo 1)", "answered 0: 1",
                           "failures by result: 402006: 1", "time-outs: 1",
                           "open replies: group 1: 1", "700 ms  group 1, queue serial 7"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
}

TEST_F(LogDay, JsonGivesOneObjectPerLineAndTheSummaryLast) {
  Write();
  ToolRun r = Tool({"log", dir_.path(), "--date", kDay, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // 5 TWP lines and 8 PDJ lines make 13; the dump on its own line takes one away and the summary
  // adds one, so 13 objects are expected.
  ASSERT_EQ(lines.size(), twp_.size() + pdj_.size() - 1 + 1);  // the dump line joins its message
  for (const auto& l : lines) EXPECT_EQ(l.front(), '{') << l;
  // The closing quote is left out of the search text, so the decoding may go on after the window
  // number.
  EXPECT_TRUE(Has(r.out, "{\"decoding\":\"TWP number to TWP screen 2 (0xE2): B123, window 12"))
      << r.out;
  // The whole line is compared, so the order of the keys counts and a field added to the summary
  // must be added here too.
  EXPECT_EQ(lines.back(),
            "{\"event\":\"summary\",\"calls\":2,\"calls_by_function\":{\"GetDeviceStatus\":1,"
            "\"ShowCallInfo\":1},\"results\":{\"0\":1,\"402006\":1},\"timeouts\":1,"
            "\"open_replies\":{\"1\":1},\"slowest_acks\":[{\"group\":1,\"serial\":7,\"ms\":700}],"
            "\"causes\":{\"no answer within 5 s\":1,\"screen above 12 (402006)\":1}}");
}

// A day of calls made wrongly: the summary counts them by the cause their lines name, most
// frequent first, and lines that only resemble a cause's are not counted.
TEST_F(LogDay, CountsTheCallsOfADayByCause) {
  // The largest int still has to be read as a number above 12. With the refused call for screen 13
  // from SetUp this makes the 2 expected for that cause, although no call line goes with this one.
  twp_.push_back("[2024-03-05 07:00:02.100][ShowCallInfo]综合屏地址[2147483647]不能大于12");
  // Three lines only look like a cause: the lengths [x] and [] are no numbers, and the line for
  // address [0] has a space after its text. The first two lines together give a single cause, the
  // second supplying the folder, whose name contains a space. They stand behind later stamps in
  // the file and must be counted all the same.
  for (const char* line : {
           "[2024-03-05 06:59:59.000][InitializeData]配置文件不存在",
           "[2024-03-05 06:59:59.000][InitializeData]查找配置文件的目录:[/tmp/x 1/]",
           "[2024-03-05 07:00:04.000][Proc_OperateDevice_Socket]排队号码长度[10]超过9",
           "[2024-03-05 07:00:04.100][Proc_OperateDevice_Socket]排队号码长度[12]超过9",
           "[2024-03-05 07:00:04.200][Proc_OperateDevice_Socket]排队号码长度[x]超过9",
           "[2024-03-05 07:00:04.250][Proc_OperateDevice_Socket]排队号码长度[]超过9",
           "[2024-03-05 07:00:04.300][Proc_OperateDevice_Socket]设备地址[-1]超出范围",
           "[2024-03-05 07:00:04.400][Proc_OperateDevice_Socket]设备地址[0]超出范围 ",
           "[2024-03-05 07:00:04.500][Proc_OperateDevice_Socket]综合屏[3]未启用，仍按其配置发送",
           "[2024-03-05 07:00:04.600][Proc_OperateDevice_Socket]设备[7]所在第[3]组无线控制器未启用，"
           "数据包不会被发送",
           "[2024-03-05 07:00:04.700][Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，"
           "字节：E7 94 B2 30 30 31",
           "[2024-03-05 07:00:04.800][Proc_OperateDevice_Socket]显示内容长度超过255",
           "[2024-03-05 07:00:04.900][PackLineScreenNum]排队号码格式不合法[#001]",
       })
    pdj_.push_back(line);
  Write();
  ToolRun r = Tool({"log", dir_.path(), "--date", kDay});
  ASSERT_EQ(r.code, 0) << r.err;
  // One unbroken search text, up to the time-outs line: it fixes the order among causes of equal
  // count and leaves no room for a cause that is not listed. "No answer within 5 s" comes from the
  // time-out SetUp put there.
  EXPECT_TRUE(Has(r.out, "  calls by cause:\n"
                         "    2  screen above 12 (402006)\n"
                         "    2  ticket over 9 bytes\n"
                         "    1  screen number 0, negative, not a number or past the table\n"
                         "    1  text too long after filling\n"
                         "    1  ticket not starting with a letter or a digit\n"
                         "    1  no answer within 5 s\n"
                         "    1  screen not enabled\n"
                         "    1  screen's controller not enabled\n"
                         "    1  ticket not GBK\n"
                         "    1  library loaded without its configuration (looked in /tmp/x 1/)\n"
                         "  time-outs: 1"))
      << r.out;
}

// The summary is fed directly, without files, with an entry that has nothing but its text set: an
// ordinary call must not be taken for a wrong one.
TEST(LogSummaryCauses, ADayWithoutThemSaysNone) {
  LogSummary summary;
  LogEntry e;
  e.text = "[ShowCallInfo]iAddr=[1]，pNumber=[A001]，ppWinId=[5]，pStyle=[1]";
  summary.Add(e);
  EXPECT_TRUE(Has(summary.Text(), "  calls by cause: none\n")) << summary.Text();
}

TEST_F(LogDay, ATornLastLineAndBytesThatAreNotGbkAreShownNotFatal) {
  // Bytes no GBK reader accepts (a lone lead byte, 0xFF, 0x80) in a line, and a last line cut
  // in the middle of a double-byte character; a dump too short to be a frame.
  std::string torn = Gbk("[2024-03-05 07:00:10.000][ReturnOperMsg]发送");
  // Added after the conversion because Gbk takes UTF-8, in which half of a GBK character cannot be
  // written.
  torn += "\xB5";  // the first byte of a two-byte character
  // Written by hand instead of through Write: GbkLines would put CR LF behind the torn line and
  // convert the raw bytes. No TWP file is made, so the day is read from one file alone.
  WriteFileBytes(dir_.file(std::string("PDJ.") + kDay + ".txt"),
                 GbkLines(pdj_) +
                     "[2024-03-05 07:00:09.000][ServiceDevice]\x81\x20\xFF\x80 end\r\n" +
                     Gbk("[2024-03-05 07:00:09.500][ServiceWirelessCom]来自第[1]组无线控制器数据包：E2 21 01 \r\n") + torn);
  ToolRun r = Tool({"log", dir_.path(), "--date", kDay});
  ASSERT_EQ(r.code, 0) << r.err;
  // 0x20 cannot be the second byte of a GBK character, so 0x81 is shown as an escape by itself and
  // the space after it survives as a space.
  EXPECT_TRUE(Has(r.out, "[ServiceDevice]\\x81 \\xFF\\x80 end")) << r.out;
  EXPECT_TRUE(Has(r.out, "[ReturnOperMsg]发送\\xB5  (torn: the file ends inside this line)"))
      << r.out;
  // A dump too short to be a frame still gets its decoding, with what is wrong.
  EXPECT_TRUE(Has(r.out, "[no FF FF terminator]")) << r.out;
  EXPECT_TRUE(Has(r.out, "summary")) << r.out;
}

// The calls name a screen, not a group: the configuration beside the Log folder ties TWP
// screen 2 to group 1 (and a call for window 12 reaches it), so --group 1 keeps the call and
// its answer, --group 2 does not.
TEST_F(LogDay, GroupAndScreenKeepTheirLinesOnly) {
  // Here the logs lie in a Log folder under the path given to the tool, with the configuration
  // beside it, whereas Write puts them in the path itself. The tool has to find them in both
  // places.
  std::filesystem::create_directory(dir_.file("Log"));
  WriteFileBytes(dir_.file("DeviceDriverConf.ini"),
                 "[Twp2]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=2\r\nShowWindows=12\r\n"
                 "[Twp5]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=5\r\nShowWindows=7\r\n");
  WriteFileBytes(dir_.file(std::string("Log/TWP.") + kDay + ".txt"), GbkLines(twp_));
  WriteFileBytes(dir_.file(std::string("Log/PDJ.") + kDay + ".txt"), GbkLines(pdj_));
  // Group 2 has a screen of its own, Twp5, but no call names it, so only the queue lines of serial
  // 8 tie the log to this group.
  ToolRun g = Tool({"log", dir_.path(), "--date", kDay, "--group", "2"});
  ASSERT_EQ(g.code, 0) << g.err;
  EXPECT_TRUE(Has(g.out, "队列流水号[8]")) << g.out;
  EXPECT_FALSE(Has(g.out, "队列流水号[7]")) << g.out;
  EXPECT_FALSE(Has(g.out, "[ShowCallInfo]")) << g.out;

  // The summary counts the kept lines: screen 13 is in no section of the configuration, so its
  // refused call drops out and one call remains of the two.
  ToolRun one = Tool({"log", dir_.path(), "--date", kDay, "--group", "1"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_TRUE(Has(one.out, "[ShowCallInfo]iAddr=[2]")) << one.out;
  EXPECT_TRUE(Has(one.out, "[ShowCallInfo]接收综合屏[2]操作返回数据包")) << one.out;
  EXPECT_FALSE(Has(one.out, "队列流水号[8]")) << one.out;
  EXPECT_TRUE(Has(one.out, "calls: 1 (ShowCallInfo 1)")) << one.out;
  EXPECT_TRUE(Has(one.out, "answered 0: 1")) << one.out;

  // The message before the dump names group 1 and no screen; it is the frame's first byte, 0xE2,
  // that ties it to screen 2. The open reply goes to the controller at 0x80 and is hidden, though
  // it belongs to the same group.
  ToolRun s = Tool({"log", dir_.path(), "--date", kDay, "--screen", "2"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_TRUE(Has(s.out, "[ShowCallInfo]iAddr=[2]")) << s.out;
  EXPECT_TRUE(Has(s.out, "= TWP number to TWP screen 2 (0xE2)")) << s.out;
  EXPECT_FALSE(Has(s.out, "iAddr=[13]")) << s.out;
  EXPECT_FALSE(Has(s.out, "[KaiTong]")) << s.out;
}

TEST(Log, ArgumentsAndAMissingDay) {
  // One mistake per case: a month 13, an option without its value, a group and a screen out of
  // range, a negative time, two folders, an unknown option. Each must end with the usage text and
  // its exit code.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"log", "--date", "2024-13-01"},
                                             {"log", "--date"},
                                             {"log", "--group", "5"},
                                             {"log", "--screen", "0"},
                                             {"log", "--seconds", "-1"},
                                             {"log", "a", "b"},
                                             {"log", "--tail"}}) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, kExitUsage) << args.back();
    EXPECT_TRUE(Has(r.err, "usage: ddtool log")) << r.err;
  }
  TempDir dir;
  // The arguments are right this time and the folder is empty, so the exit code is the one for a
  // failure, not for usage, and the message names both files looked for.
  ToolRun r = Tool({"log", dir.path(), "--date", kDay});
  EXPECT_EQ(r.code, kExitFailure);
  EXPECT_TRUE(Has(r.err, "no TWP.2024-03-05.txt or PDJ.2024-03-05.txt")) << r.err;
}

TEST(Log, DatesAtMonthAndYearEnds) {
  // 2100 is divisible by 100 but not by 400, so it has no 29 February; the 1969 case steps over
  // the start of Unix time. An empty result stands for a date that is refused: a month without its
  // leading zero, or a month or day that does not exist.
  const std::vector<std::pair<std::string, std::string>> cases = {{"2024-02-28", "2024-02-29"},
                                                                  {"2024-02-29", "2024-03-01"},
                                                                  {"2023-02-28", "2023-03-01"},
                                                                  {"2024-12-31", "2025-01-01"},
                                                                  {"2024-04-30", "2024-05-01"},
                                                                  {"2100-02-28", "2100-03-01"},
                                                                  {"1969-12-31", "1970-01-01"},
                                                                  {"2024-4-30", ""},
                                                                  {"2024-00-10", ""},
                                                                  {"2023-02-29", ""},
                                                                  {"2024-04-31", ""},
                                                                  {"2024-01-32", ""}};
  for (const auto& [date, next] : cases) EXPECT_EQ(NextDate(date), next) << date;
  // Stamps are compared in milliseconds, so the last one of a year and the first of the next must
  // differ by exactly 1.
  long long a = 0, b = 0;
  ASSERT_TRUE(ParseStamp("2024-12-31 23:59:59.999", &a));
  ASSERT_TRUE(ParseStamp("2025-01-01 00:00:00.000", &b));
  EXPECT_EQ(b - a, 1);
}

// Lines arrive while the tool follows: a line written in two pieces is shown once, whole; the
// next day's file is taken up when it appears.
TEST(LogFollow, ReadsNewLinesAndTheNextDay) {
  TempDir dir;
  const std::string today = dir.file("PDJ.2024-12-31.txt");
  WriteFileBytes(today, GbkLines({"[2024-12-31 23:59:58.000][ServiceDevice]设备操作服务启动..."}));
  std::ostringstream out, err;
  int code = -1;
  // The tool follows for 3 seconds while this thread writes at about 400, 900 and 1300 ms, which
  // leaves it time to notice the last file. The thread fills out, err and code, so they may be
  // read only after the join.
  std::thread follow([&] {
    code =
        DdtoolMain({"log", dir.path(), "--date", "2024-12-31", "--follow", "--seconds", "3"}, out, err);
  });
  auto append = [](const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << bytes;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  append(today, Gbk("[2024-12-31 23:59:59.000][ReturnOperMsg]发送数据包到第[1]组无线控制器\r\n"));
  // The first 12 characters are four bytes of the dump, "E2 21 01 01 ", with no line end. The
  // pause after it lets the tool poll while the line is half written.
  append(today, std::string(kTwpNumber).substr(0, 12));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  append(today, std::string(kTwpNumber).substr(12) + "\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The new day begins with a TWP file while the old day had only a PDJ file, so the change of
  // date cannot depend on one kind of file.
  WriteFileBytes(dir.file("TWP.2025-01-01.txt"),
                 GbkLines({"[2025-01-01 00:00:01.000][ShowCallInfo]iAddr=[2]，pNumber=[A001]"}));
  follow.join();
  ASSERT_EQ(code, 0) << err.str();
  const std::string o = out.str();
  EXPECT_TRUE(Has(o, "设备操作服务启动")) << o;
  EXPECT_TRUE(Has(o, "= TWP number to TWP screen 2 (0xE2): B123, window 12")) << o;
  // First and last position agree when the message was printed once, so the late rest of its dump
  // did not bring it out a second time.
  EXPECT_EQ(o.find("[ReturnOperMsg]"), o.rfind("[ReturnOperMsg]")) << "shown once: " << o;
  // While following, a line without its end is still being written and must not be reported as
  // torn.
  EXPECT_FALSE(Has(o, "torn")) << o;
  EXPECT_TRUE(Has(o, "2025-01-01 00:00:01.000 TWP [ShowCallInfo]iAddr=[2]")) << o;
  EXPECT_TRUE(Has(o, "calls: 1")) << o;
}

// The real library writes the log of a call that a simulated controller acknowledges; the
// tool reads that folder back.
TEST(LogOfTheDriver, ACallAndItsFramesAsTheLibraryLoggedThem) {
  DriverFolder dir(OneScreenConfig(/*log_level=*/2, /*height=*/1));
  const std::string& lib = dir.lib();
  std::string error;
  ASSERT_TRUE(dir.Load(&error)) << error;
  DriverLibrary& driver = dir.driver();

  // The simulator has to be running before the call, which returns 0 once its packet is
  // acknowledged. The 30 seconds are an upper limit; Stop ends it sooner.
  SimThread sim({"--ack", "--seconds", "30", "--interval", "50"});
  const int shown = driver.ShowCallInfo(1, "A001", "3", "1", 0);
  // Screen 13 is above 12, so this call is refused with 402006 whatever the simulator does.
  const int refused = driver.GetDeviceStatus(13, 0);
  // Leaves the library a moment to log what follows the calls. Both results are checked after
  // Stop, so a failed ASSERT cannot leave the test ahead of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim.Stop();
  ASSERT_EQ(shown, 0);
  ASSERT_EQ(refused, 402006);

  // The library's path stands in for the log folder, and no date is given: the tool must find by
  // itself the folder and the day the library has just written.
  ToolRun r = Tool({"log", "--lib", lib});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* part :
       {"TWP [DllMain]-------------动态库加载", "TWP [ShowCallInfo]iAddr=[1]，pNumber=[A001]",
        "PDJ [ReturnOperMsg]发送数据包到第[1]组无线控制器", "= TWP text to TWP screen 1 (0xE1)",
        "请A001到 3号窗口", "PDJ [Proc_Wireless_Socket]接收无线数据包，长度=",
        "= command 0x61 (ack) to driver (0x21)", "calls: 2 (GetDeviceStatus 1, ShowCallInfo 1)",
        "answered 0: 1", "failures by result: 402006: 1", "open replies: group 1: 1"})
    EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
  // An acknowledgement time is listed only if the queue line and the ACK line the library really
  // wrote could be matched.
  EXPECT_FALSE(Has(r.out, "slowest acknowledgements: none")) << r.out;
  // Bytes that are not GBK are printed as \x escapes, so a single one in the output means a line
  // was written or read in the wrong encoding.
  EXPECT_FALSE(Has(r.out, "\\x")) << "every byte the driver wrote is GBK:\n" << r.out;
}

}  // namespace
}  // namespace ddtool
