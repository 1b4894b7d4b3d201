// `ddtool log` on the files a real site has: entries named like day files that are no regular
// files, unreadable files, a missing folder, files replaced while followed, texts with control
// bytes, lines that only look like frame dumps; the order of the merge, the JSON of a line,
// the slowest acknowledgements, and Ctrl+C in a listing and in --follow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "frame_decode.h"
#include "gbk_text.h"
#include "log_fixtures.h"
#include "log_stream.h"
#include "log_view.h"
#include "test_support.h"
#include "tool_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share
namespace fs = std::filesystem;

const char* const kDay = "2024-03-05";
const char* const kOpenReply = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF ";
const char* const kTwpNumber = "E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF ";

std::string DayFile(const TempDir& dir, const char* kind) {
  return dir.file(std::string(kind) + "." + kDay + ".txt");
}

void WriteTwpCall(const TempDir& dir) {
  WriteFileBytes(DayFile(dir, "TWP"),
                 GbkLines({"[2024-03-05 07:00:01.000][ShowCallInfo]iAddr=[2]，pNumber=[B123]，"
                           "ppWinId=[12]，pStyle=[1]"}));
}

// Runs the tool with a bound, so that a read that blocks fails the test instead of hanging
// it; `unblock` is what ends such a read.
ToolRun BoundedTool(const std::vector<std::string>& args, const std::function<void()>& unblock) {
  auto run = std::async(std::launch::async, [&] { return Tool(args); });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the tool did not end";
    unblock();
  }
  return run.get();
}

// What named like a day file is not one: skipped with its name and kind, never opened; the
// other file of the day is still listed.
TEST(LogFiles, EntriesThatAreNoRegularFilesAreSkippedUnopened) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* what;
  };
  std::vector<Case> cases = {
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "it is a folder"},
#ifndef _WIN32
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it is a FIFO"},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
       "it is a device"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTwpCall(dir);
    const std::string odd = DayFile(dir, "PDJ");
    c.make(odd);
    ToolRun r = BoundedTool({"log", dir.path(), "--date", kDay}, [&] {
#ifndef _WIN32
      // A writer that comes and goes ends a read that waits on the FIFO.
      const int fd = open(odd.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
#endif
    });
    EXPECT_EQ(r.code, kExitNotRegular) << r.err;
    EXPECT_TRUE(Has(r.err, "skipped ")) << r.err;
    EXPECT_TRUE(Has(r.err, std::string("PDJ.") + kDay + ".txt: " + c.what + ", not a log file"))
        << r.err;
    EXPECT_TRUE(Has(r.out, "TWP [ShowCallInfo]iAddr=[2]")) << r.out;
    EXPECT_TRUE(Has(r.out, "calls: 1 (ShowCallInfo 1)")) << r.out;
  }
}

TEST(LogFiles, AMissingFolderAFileInsteadOfOneAndAnEmptyOne) {
  TempDir dir;
  WriteFileBytes(dir.file("plain.txt"), "x");
  const struct {
    std::string folder;
    int code;
    const char* says;
  } cases[] = {
      {dir.file("nowhere"), kExitNoLogFolder, "nowhere does not exist"},
      {dir.file("plain.txt"), kExitNoLogFolder, "plain.txt is not a folder"},
      {dir.path(), kExitNoDayFile, "no TWP.2024-03-05.txt or PDJ.2024-03-05.txt in"},
  };
  for (const auto& c : cases) {
    for (const char* follow : {"", "--follow"}) {
      std::vector<std::string> args = {"log", c.folder, "--date", kDay};
      if (*follow) {
        if (c.code == kExitNoDayFile) continue;  // following waits for the day's files
        args.insert(args.end(), {follow, "--seconds", "1"});
      }
      ToolRun r = Tool(args);
      EXPECT_EQ(r.code, c.code) << c.folder << " " << follow << "\n" << r.err;
      EXPECT_TRUE(Has(r.err, c.says)) << r.err;
      EXPECT_EQ(r.out, "") << "no summary of a folder that is not there";
    }
  }
}

#ifndef _WIN32
// As root every file is readable: the thread that reads gives up the capabilities that let it
// read past the file's mode (capabilities belong to a thread, so the process keeps them).
void WithoutReadOverride(const std::function<void()>& body) {
  std::thread t([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      syscall(SYS_capset, &head, data);
    }
    body();
  });
  t.join();
}
#endif

// A day file the tool may not read: said so with the reason, the other file still listed.
TEST(LogFiles, AnUnreadableFileIsReportedWithTheReason) {
  TempDir dir;
  WriteTwpCall(dir);
  const std::string pdj = DayFile(dir, "PDJ");
  WriteFileBytes(pdj, GbkLines({"[2024-03-05 07:00:02.000][ServiceDevice]设备操作服务启动..."}));
  ToolRun r;
#ifdef _WIN32
  // Held open by another without sharing, as an editor or a backup may do.
  HANDLE held = CreateFileA(pdj.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  r = Tool({"log", dir.path(), "--date", kDay});
  CloseHandle(held);
#else
  ASSERT_EQ(chmod(pdj.c_str(), 0), 0);
  WithoutReadOverride([&] { r = Tool({"log", dir.path(), "--date", kDay}); });
#endif
  EXPECT_EQ(r.code, kExitUnreadable) << r.err;
  EXPECT_TRUE(Has(r.err, std::string("cannot read ") + pdj + ": Permission denied")) << r.err;
  EXPECT_TRUE(Has(r.out, "TWP [ShowCallInfo]iAddr=[2]")) << r.out;
  EXPECT_FALSE(Has(r.out, "设备操作服务启动")) << r.out;
}

// Removes or rewrites a file the tool may have open for a moment (Windows refuses then).
void Retry(const std::function<bool()>& step) {
  for (int i = 0; i < 100 && !step(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// While followed, today's file is truncated and written anew, then deleted and written again
// longer than before: each new file is read from its start, every line shown once, whole.
TEST(LogFollowFiles, AReplacedFileIsReadFromItsStart) {
  TempDir dir;
  const std::string pdj = DayFile(dir, "PDJ");
  const std::string first = GbkLines({
      "[2024-03-05 07:00:00.000][ServiceDevice]设备操作服务启动...",
      "[2024-03-05 07:00:00.100][ServiceWirelessSocket]网络无线服务启动...",
      "[2024-03-05 07:00:00.200][InitializeData]日志级别:[2],日志保留天数:[30]",
  });
  WriteFileBytes(pdj, first);
  std::ostringstream out, err;
  int code = -1;
  std::thread follow([&] {
    code = DdtoolMain({"log", dir.path(), "--date", kDay, "--follow", "--seconds", "2.5"}, out, err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Retry([&] {  // truncated in place, shorter than what was read
    std::ofstream f(pdj, std::ios::binary | std::ios::trunc);
    f << GbkLines({"[2024-03-05 08:00:00.000][ServiceDevice]第二个文件"});
    return static_cast<bool>(f);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Retry([&] {
    std::error_code ec;
    return fs::remove(pdj, ec);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string third;
  for (int i = 0; i < 6; ++i)
    third += GbkLines({"[2024-03-05 09:00:0" + std::to_string(i) +
                       ".000][ServiceDevice]第三个文件的第" + std::to_string(i) + "行"});
  WriteFileBytes(pdj, third);
  follow.join();
  ASSERT_EQ(code, 0) << err.str();
  const std::string o = out.str();
  for (const char* line :
       {"2024-03-05 07:00:00.000 PDJ [ServiceDevice]设备操作服务启动...",
        "2024-03-05 08:00:00.000 PDJ [ServiceDevice]第二个文件",
        "2024-03-05 09:00:00.000 PDJ [ServiceDevice]第三个文件的第0行",
        "2024-03-05 09:00:05.000 PDJ [ServiceDevice]第三个文件的第5行"}) {
    EXPECT_TRUE(Has(o, line)) << line << "\n" << o;
    EXPECT_EQ(o.find(line), o.rfind(line)) << "shown once: " << line;
  }
  EXPECT_FALSE(Has(o, "torn")) << o;
}

// Following begins with what the day holds already: a day longer than the pieces it is read
// in comes out merged as a listing gives it, no line cut at a piece's end.
TEST(LogFollowFiles, ADayLongerThanItsPiecesIsMergedAsTheListing) {
  TempDir dir;
  std::string twp, pdj;
  char stamp[40];
  for (int i = 0; i < 12000; ++i) {
    for (int file = 0; file < 2; ++file) {
      const int ms = 2 * i + (file == 0 ? 1 : 0);  // PDJ, then TWP a millisecond later
      std::snprintf(stamp, sizeof stamp, "[2024-03-05 07:00:%02d.%03d]", ms / 1000, ms % 1000);
      (file == 0 ? twp : pdj) +=
          Gbk(std::string(stamp) + (file == 0 ? "[ShowCallInfo]第" : "[ServiceDevice]第") +
              std::to_string(i) + "行，这一行写得长一点，好让这个文件比一次读取的块还大") +
          "\r\n";
    }
  }
  ASSERT_GT(pdj.size(), 2 * 256 * 1024u);
  WriteFileBytes(DayFile(dir, "TWP"), twp);
  WriteFileBytes(DayFile(dir, "PDJ"), pdj);
  ToolRun listing = Tool({"log", dir.path(), "--date", kDay});
  ToolRun followed = Tool({"log", dir.path(), "--date", kDay, "--follow", "--seconds", "1"});
  ASSERT_EQ(listing.code, 0) << listing.err;
  ASSERT_EQ(followed.code, 0) << followed.err;
  EXPECT_FALSE(Has(followed.out, "torn")) << "a line cut at a piece's end";
  EXPECT_TRUE(followed.out == listing.out) << "following and listing differ";

  // Read at once to its end (as `watch --once` reads), every line comes whole, in order.
  DayStream day(dir.path(), kDay);
  std::vector<LogEntry> all;
  day.Poll(true, [&](std::vector<LogEntry>& got) {
    for (auto& e : got) all.push_back(std::move(e));
  });
  ASSERT_EQ(all.size(), 24000u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_FALSE(all[i].torn) << i << ": " << all[i].text;
    if (i > 0) {
      EXPECT_LE(all[i - 1].stamp, all[i].stamp) << i;
    }
    if (all[i].torn || (i > 0 && all[i - 1].stamp > all[i].stamp)) break;
  }
}

// A caller's ticket may hold any byte: ESC, BEL and DEL never reach the terminal as they are,
// neither in the line nor in the decoding of the frame that carries them.
TEST(LogText, ControlBytesAreShownEscaped) {
  TempDir dir;
  const std::vector<uint8_t> text_frame =
      BuildFrame(0xE1, kDriverBusAddress, kTwpText,
                 {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x05, 'A', 0x1B,
                  '[', '2', 'J'});
  WriteFileBytes(DayFile(dir, "TWP"),
                 GbkLines({"[2024-03-05 07:00:01.000][ShowCallInfo]iAddr=[1]，pNumber=[\x1B]0;x\x07"
                           "]，ppWinId=[\x7F]，pStyle=[1]\tend"}));
  WriteFileBytes(DayFile(dir, "PDJ"),
                 GbkLines({"[2024-03-05 07:00:02.000][ReturnOperMsg]发送数据包到第[1]组无线控制器，"
                           "当前队列长度[1]，当前队列位置[0]",
                           HexText(text_frame.data(), text_frame.size()) + " "}));
  ToolRun text = Tool({"log", dir.path(), "--date", kDay});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(Has(text.out, "pNumber=[\\x1B]0;x\\x07]，ppWinId=[\\x7F]，pStyle=[1]\tend")) << text.out;
  EXPECT_TRUE(Has(text.out, "A\\x1B[2J")) << text.out;
  ToolRun json = Tool({"log", dir.path(), "--date", kDay, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(Has(json.out, "pNumber=[\\u001B]0;x\\u0007]")) << json.out;
  for (const ToolRun* r : {&text, &json})
    for (char c : r->out)
      EXPECT_FALSE(c == 0x1B || c == 0x07) << "a raw control byte in:\n" << r->out;
}

// Only the driver's own dump lines are frames; a text that merely ends in hex-like groups is
// left as it is.
TEST(LogDecode, OnlyTheDumpLinesOfTheDriverAreDecoded) {
  const struct {
    std::string text;
    const char* decoding;  // nullptr: no decoding
  } cases[] = {
      {std::string("[KaiTong]发送无线数据包『开通』：") + kOpenReply, "open reply to controller (0x80)"},
      {"[ServiceWirelessCom]来自第[1]组无线控制器数据包：21 80 01 01 01 00 00 A0 FF FF ",
       "command 0x01 (poll) to driver (0x21)"},
      {std::string("[ReturnOperMsg]发送数据包到第[1]组无线控制器，当前队列长度[1]，当前队列位置[0]\n") +
           kTwpNumber,
       "TWP number to TWP screen 2 (0xE2): B123, window 12"},
      {"[Proc_Wireless_Socket]接收无线数据包，长度=14\n30 30 31 30 21 80 01 01 01 00 00 A0 FF FF",
       "command 0x01 (poll) to driver (0x21)"},
      // Look-alikes.
      {std::string("[ServiceDevice]设备操作服务启动 ") + kTwpNumber, nullptr},
      {"[ShowCallInfo]iAddr=[1]，pNumber=[A0]，ppWinId=[FF FF ]", nullptr},
      {"[ReturnOperMsg]发送结果：成功 AB CD ", nullptr},
      {std::string("[ReturnOperMsg]发送数据包到第[1]组无线控制器\nnote ") + kTwpNumber, nullptr},
      {"[KaiTong]发送无线数据包『开通』：80 21 0G FF FF ", nullptr},
      {"[KaiTong]发送无线数据包『开通』：80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FFF", nullptr},
  };
  for (const auto& c : cases) {
    LogEntry e;
    e.text = c.text;
    DecodeDumps(&e);
    if (!c.decoding) {
      EXPECT_TRUE(e.frames.empty()) << c.text << "\n" << (e.frames.empty() ? "" : e.frames[0]);
      continue;
    }
    ASSERT_EQ(e.frames.size(), 1u) << c.text;
    EXPECT_TRUE(Has(e.frames[0], c.decoding)) << c.text << "\n" << e.frames[0];
  }
}

// Lines of one stamp in both files: TWP first; each file keeps its own order within a stamp.
TEST(LogMerge, OneStampPutsTwpFirstAndKeepsEachFilesOrder) {
  TempDir dir;
  WriteFileBytes(DayFile(dir, "TWP"), GbkLines({"[2024-03-05 07:00:01.000][ShowCallInfo]t1",
                                                "[2024-03-05 07:00:01.000][ShowCallInfo]t2",
                                                "[2024-03-05 07:00:03.000][ShowCallInfo]t3"}));
  WriteFileBytes(DayFile(dir, "PDJ"), GbkLines({"[2024-03-05 07:00:00.500][ServiceDevice]p0",
                                                "[2024-03-05 07:00:01.000][ServiceDevice]p1",
                                                "[2024-03-05 07:00:01.000][ServiceDevice]p2",
                                                "[2024-03-05 07:00:02.000][ServiceDevice]p3"}));
  ToolRun r = Tool({"log", dir.path(), "--date", kDay});
  ASSERT_EQ(r.code, 0) << r.err;
  size_t at = 0;
  for (const char* part : {"]p0", "]t1", "]t2", "]p1", "]p2", "]p3", "]t3"}) {
    const size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << r.out;
    at = found;
  }
}

// Every field of a line's JSON object, with its frames and a torn last line.
TEST(LogJson, TheFieldsOfALine) {
  TempDir dir;
  WriteFileBytes(DayFile(dir, "PDJ"),
                 GbkLines({std::string("[2024-03-05 07:00:00.500][KaiTong]发送无线数据包『开通』：") +
                           kOpenReply}) +
                     Gbk("[2024-03-05 07:00:00.600][ServiceDevice]\"半\\"));
  ToolRun r = Tool({"log", dir.path(), "--date", kDay, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0],
            "{\"event\":\"line\",\"time\":\"2024-03-05 07:00:00.500\",\"file\":\"PDJ\",\"text\":"
            "\"[KaiTong]发送无线数据包『开通』：80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF \","
            "\"frames\":[{\"decoding\":\"" + [] {
              const std::vector<uint8_t> bytes = testing_support::Hex(kOpenReply);
              return DescribePacket(DecodePacket(bytes));
            }() + "\",\"hex\":\"80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF\"}]}");
  EXPECT_EQ(lines[1],
            "{\"event\":\"line\",\"time\":\"2024-03-05 07:00:00.600\",\"file\":\"PDJ\",\"text\":"
            "\"[ServiceDevice]\\\"半\\\\\",\"torn\":true}");
  EXPECT_TRUE(Has(lines[2], "{\"event\":\"summary\"")) << lines[2];
}

// The slowest acknowledgements from a packet's push to its answer, slowest first, equal ones
// in the order they came; a serial of one group is not another group's.
TEST(LogSummaryAcks, SlowestFirstAndEqualOnesInTheirOrder) {
  LogSummary summary;
  const long long base = 1000000;
  auto line = [&](long long ms, const std::string& text) {
    LogEntry e;
    e.stamp = "2024-03-05 07:00:00.000";  // stamped; the milliseconds below are what count
    e.ms = ms;
    e.text = text;
    summary.Add(e);
  };
  const struct {
    int group;
    int serial;
    long long wait_ms;
  } acks[] = {{1, 1, 300}, {1, 2, 1500}, {2, 2, 700}, {1, 3, 700}, {1, 4, 100}, {2, 5, 900},
              {1, 6, 50}};
  for (const auto& a : acks)
    line(base, "[PushOperCommand]设备操作命令进入第[" + std::to_string(a.group) +
                   "]组队列，队列长度[1]，队列流水号[" + std::to_string(a.serial) + "]");
  for (const auto& a : acks)
    line(base + a.wait_ms, "[ProcWirelessACK]第[" + std::to_string(a.group) +
                               "]组返回无线ACK，队列位置[0]，队列流水号[" +
                               std::to_string(a.serial) + "]");
  const std::vector<LogSummary::Ack> slowest = summary.Slowest(5);
  const std::vector<std::vector<long long>> expected = {
      {1, 2, 1500}, {2, 5, 900}, {2, 2, 700}, {1, 3, 700}, {1, 1, 300}};
  ASSERT_EQ(slowest.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(slowest[i].group, expected[i][0]) << i;
    EXPECT_EQ(slowest[i].serial, expected[i][1]) << i;
    EXPECT_EQ(slowest[i].ms, expected[i][2]) << i;
  }
  EXPECT_TRUE(Has(summary.Text(), "slowest acknowledgements:\n    1500 ms  group 1, queue serial "
                                  "2\n    900 ms  group 2, queue serial 5\n"))
      << summary.Text();
}

// An output that asks for the stop when the listing's first lines reach it, as Ctrl+C would.
class StopAtFirstFlush : public std::stringbuf {
 protected:
  int sync() override {
    if (!str().empty()) RequestStop();
    return std::stringbuf::sync();
  }
};

TEST(LogStop, CtrlCEndsAListingBeforeItsEnd) {
  TempDir dir;
  std::string day;
  for (int i = 0; i < 2000; ++i)
    day += GbkLines({"[2024-03-05 07:00:00.000][ServiceDevice]第" + std::to_string(i) + "行"});
  WriteFileBytes(DayFile(dir, "PDJ"), day);
  ResetStopRequest();
  StopAtFirstFlush buf;
  std::ostream out(&buf);
  std::ostringstream err;
  const int code = DdtoolMain({"log", dir.path(), "--date", kDay}, out, err);
  ResetStopRequest();
  EXPECT_EQ(code, kExitStopped) << err.str();
  EXPECT_TRUE(Has(err.str(), "stopped before the end of the day")) << err.str();
  EXPECT_TRUE(Has(buf.str(), "]第0行")) << buf.str();
  EXPECT_FALSE(Has(buf.str(), "]第1999行")) << "read on to the end";
  EXPECT_TRUE(Has(buf.str(), "summary")) << "the summary of what was shown";
}

TEST(LogStop, CtrlCEndsFollowingAtOnce) {
  TempDir dir;
  WriteTwpCall(dir);
  ResetStopRequest();
  std::ostringstream out, err;
  auto run = std::async(std::launch::async, [&] {
    return DdtoolMain({"log", dir.path(), "--date", kDay, "--follow", "--seconds", "20"}, out, err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RequestStop();
  // A generous bound: the follow loop naps 20 ms at a time.
  const bool ended = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ResetStopRequest();
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.get(), 0) << err.str();
  EXPECT_TRUE(Has(out.str(), "calls: 1")) << out.str();
}

}  // namespace
}  // namespace ddtool
