// The four exported functions: the requests they send to 127.0.0.1:2011, how they read the
// reply, the address limit, their log lines, and one call through the real request server.
#include "DeviceDriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/device_tables.h"
#include "core/log.h"
#include "driver/request_server.h"
#include "fake_request_server.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::FakeRequestServer;

// The prefix 0009 counts what follows it: four bytes of status (0000), four of result length
// (0001) and the one result byte "0", 4 + 4 + 1 = 9.
constexpr char kReplyOk[] = "0009" "0000" "0001" "0";

// A kind other than kLogTwp falls through to the PDJ files, so a new log kind needs a case of its
// own here.
std::string LogOf(uint32_t kind) {
  return testing_support::LogFilesOf(LogFolder(), kind == kLogTwp ? "TWP" : "PDJ");
}

// A plain substring search over the whole log text: a line written earlier in the same test also
// satisfies it, so two checks on one test need texts that differ.
bool Logged(uint32_t kind, const std::string& line) {
  return LogOf(kind).find(line) != std::string::npos;
}

class ExportsTest : public testing_support::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    testing_support::KeepSocketsStarted();
  }
  // Claims the request port for a fake server; false (and the test skips) when it is taken.
  bool ClaimPort() { return server_.Listen(); }

  // gtest builds a new fixture object for each test, so the fake server, its recorded requests and
  // its claim on the port start afresh each time.
  FakeRequestServer server_;
};

// Neither call needs a server: no port is claimed here, and the result is 0 even for the negative
// port number -1.
TEST_F(ExportsTest, OpenAndCloseOnlyLog) {
  EXPECT_EQ(OpenDevice(7, 99), 0);
  EXPECT_EQ(OpenDevice(-1, 0), 0);
  EXPECT_EQ(CloseDevice(3), 0);
  // The line end is part of the match, which proves that the second argument, 99, is not appended
  // after the port. Both line endings are accepted because the log may be written in the
  // platform's own form.
  EXPECT_TRUE(Logged(kLogTwp, "[OpenDevice]iPort=[7]\n") || Logged(kLogTwp, "[OpenDevice]iPort=[7]\r\n"));
  EXPECT_TRUE(Logged(kLogTwp, "[OpenDevice]iPort=[-1]"));
  EXPECT_TRUE(Logged(kLogTwp, "[CloseDevice]关闭串口"));
}

// A request is a 4-digit length, the type "3", the command ("8" show, "9" status) and then fields
// with 4-digit lengths of their own. For the first show case the body is 2 + 5 + 8 + 5 + 5 = 25
// bytes, hence 0025. A minus sign counts as a character, so address -1 has field length 0002. A
// null text is sent like an empty one, as a bare 0000, and the last argument of either call has no
// field in the request.
TEST_F(ExportsTest, TheRequestsSentForEachCall) {
  if (!ClaimPort()) GTEST_SKIP() << "127.0.0.1:2011 is taken by another process";
  struct Case {
    const char* name;
    int (*call)();
    std::string request;
  } cases[] = {
      {"status 5", [] { return GetDeviceStatus(5, 0); }, "0007" "3" "9" "0001" "5"},
      {"status 12", [] { return GetDeviceStatus(12, 0); }, "0008" "3" "9" "0002" "12"},
      {"status 0", [] { return GetDeviceStatus(0, 0); }, "0007" "3" "9" "0001" "0"},
      {"status -1", [] { return GetDeviceStatus(-1, 0); }, "0008" "3" "9" "0002" "-1"},
      {"show", [] { return ShowCallInfo(1, "A001", "5", "1", 0); },
       "0025" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "0001" "1"},
      {"show empty texts", [] { return ShowCallInfo(3, "", "", "", 0); },
       "0019" "3" "8" "0001" "3" "0000" "0000" "0000"},
      {"show null texts", [] { return ShowCallInfo(-12, nullptr, nullptr, nullptr, 0); },
       "0021" "3" "8" "0003" "-12" "0000" "0000" "0000"},
  };
  // The number given to Serve must equal the number of calls below, since each call makes its own
  // connection.
  server_.Serve(FakeRequestServer::Reply(kReplyOk), static_cast<int>(std::size(cases)));
  for (const Case& c : cases) EXPECT_EQ(c.call(), 0) << c.name;
  server_.Stop();
  const std::vector<std::string> got = server_.Requests();
  // A fatal check, because the loop below indexes cases by the position of the request; the calls
  // run one after another, so request i belongs to case i.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].request) << cases[i].name;

  EXPECT_TRUE(Logged(kLogTwp, "[ShowCallInfo]iAddr=[1]，pNumber=[A001]，ppWinId=[5]，pStyle=[1]"));
  // Null texts are logged as empty brackets, which shows that they are replaced before the line is
  // formatted as well as before the request is built.
  EXPECT_TRUE(Logged(kLogTwp, "[ShowCallInfo]iAddr=[-12]，pNumber=[]，ppWinId=[]，pStyle=[]"));
  EXPECT_TRUE(Logged(kLogTwp, "[ShowCallInfo]发送综合屏[1]操作数据包："
                              "0025" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "0001" "1"));
  EXPECT_TRUE(Logged(kLogTwp, std::string("[ShowCallInfo]接收综合屏[1]操作返回数据包：") + kReplyOk));
  EXPECT_TRUE(Logged(kLogTwp, "[GetDeviceStatus]iAddr=[12]"));
  EXPECT_TRUE(Logged(kLogTwp, "[GetDeviceStatus]发送综合屏[12]查询状态数据包：0008" "3" "9" "0002" "12"));
  EXPECT_TRUE(Logged(kLogTwp, std::string("[GetDeviceStatus]接收综合屏[12]返回状态数据包：") + kReplyOk));
}

// A caller's long texts make lines longer than a call's usual ones: each is still logged whole,
// and the request carries them whole.
TEST_F(ExportsTest, LongCallerTextsAreSentAndLoggedWhole) {
  if (!ClaimPort()) GTEST_SKIP() << "127.0.0.1:2011 is taken by another process";
  const std::string ticket(600, '9');
  const std::string window(700, '8');
  // The body length is 2 for type and command, 5 for the address, 604 for the ticket, 704 for the
  // window and 6 for the style: 1321.
  const std::string request = "1321" "3" "8" "0001" "2" "0600" + ticket + "0700" + window +
                              "0002" "12";
  server_.Serve(FakeRequestServer::Reply(kReplyOk), 1);
  EXPECT_EQ(ShowCallInfo(2, ticket.c_str(), window.c_str(), "12", 0), 0);
  server_.Stop();
  const std::vector<std::string> got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], request);
  EXPECT_TRUE(Logged(kLogTwp, "[ShowCallInfo]iAddr=[2]，pNumber=[" + ticket + "]，ppWinId=[" +
                                  window + "]，pStyle=[12]"));
  EXPECT_TRUE(Logged(kLogTwp, "[ShowCallInfo]发送综合屏[2]操作数据包：" + request));
}

// The result must not depend on a server being there, so this test runs even when the port is
// taken. Owning the port merely adds the stronger check that no request arrived. The largest int
// is tried with null texts to show that the limit is decided before the texts matter.
TEST_F(ExportsTest, AnAddressAbove12IsRefusedWithoutConnecting) {
  const bool own_port = ClaimPort();
  if (own_port) server_.Serve(FakeRequestServer::Reply(kReplyOk), 1, 300);
  EXPECT_EQ(GetDeviceStatus(13, 0), 402006);
  EXPECT_EQ(ShowCallInfo(13, "A001", "5", "1", 0), 402006);
  EXPECT_EQ(ShowCallInfo(2147483647, nullptr, nullptr, nullptr, 0), 402006);
  server_.Stop();
  if (own_port) {
    EXPECT_TRUE(server_.Requests().empty());
  }
  EXPECT_TRUE(Logged(kLogTwp, "[GetDeviceStatus]综合屏地址[13]不能大于12"));
  EXPECT_TRUE(Logged(kLogTwp, "[ShowCallInfo]综合屏地址[13]不能大于12"));
}

// Success needs a status of 0000 and a result text of exactly "0", cut to its stated length: "0x"
// with length 0001 gives 0, while "00" with length 0002 gives 402004. Whatever else the reply
// holds becomes 402004, including lengths that point past the received bytes.
TEST_F(ExportsTest, RepliesMapToResultCodes) {
  if (!ClaimPort()) GTEST_SKIP() << "127.0.0.1:2011 is taken by another process";
  struct Case {
    const char* reply;
    int expected;
  } cases[] = {
      {"0009" "0000" "0001" "0", 0},
      {"0009" "0000" "0001" "1", 402004},
      {"0009" "0001" "0001" "0", 402004},     // status field other than 0000
      {"0009" "ABCD" "0001" "0", 402004},
      {"0009" "0000" "0000" "0", 402004},     // empty result text
      {"0009" "0000" "0002" "0", 402004},     // result length past the received bytes
      {"0009" "0000" "9999" "0", 402004},
      {"0008" "0000" "0001", 402004},         // no result byte received
      {"0004" "0000", 402004},                // no result length received
      {"0010" "0000" "0002" "00", 402004},    // result text "00" is not "0"
      {"0010" "0000" "0001" "0x", 0},         // one result character: "0"
  };
  std::vector<FakeRequestServer::Respond> replies;
  for (const Case& c : cases) replies.push_back(FakeRequestServer::Reply(c.reply));
  // The counter lives in the lambda, so connection n gets reply n; this holds because the calls
  // below are made one at a time. The replies are captured by reference and must stay alive until
  // Stop.
  server_.Serve([&replies, served = size_t{0}](FakeRequestServer& s, plat::Socket c) mutable {
    replies[served++](s, c);
  }, static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Even cases go through the status call and odd ones through the show call, so both exported
    // functions are exercised on the shared reply rules.
    const int result = i % 2 == 0 ? GetDeviceStatus(5, 0) : ShowCallInfo(5, "A001", "5", "1", 0);
    EXPECT_EQ(result, cases[i].expected) << cases[i].reply;
  }
  server_.Stop();
}

// Negative codes from the connection itself are passed through unchanged and not turned into
// 402004: -4 when the server closes without a reply, -2 when nobody listens.
TEST_F(ExportsTest, TheCodesOfSendRequestAreReturnedAndLogged) {
  if (!ClaimPort()) GTEST_SKIP() << "127.0.0.1:2011 is taken by another process";
  // A server that closes without replying, then nobody at all.
  server_.Serve([](FakeRequestServer& s, plat::Socket c) { s.ReadRequest(c); }, 2);
  EXPECT_EQ(GetDeviceStatus(5, 0), -4);
  EXPECT_EQ(ShowCallInfo(5, "A001", "5", "1", 0), -4);
  server_.Stop();
  // Stop has given up the port by now, so these two calls find no listener.
  EXPECT_EQ(GetDeviceStatus(5, 0), -2);
  EXPECT_EQ(ShowCallInfo(5, "A001", "5", "1", 0), -2);
  EXPECT_TRUE(Logged(kLogPdj, "[GetDeviceStatus]读取设备消息失败"));
  EXPECT_TRUE(Logged(kLogPdj, "[ShowCallInfo]读取设备消息失败"));
}

// Last in this file: the request server it starts keeps the port until the process ends.
TEST_F(ExportsTest, CallsThroughTheRealRequestServer) {
  if (!ClaimPort()) GTEST_SKIP() << "127.0.0.1:2011 is taken by another process";
  // Claiming the port was a probe; it has to be given up again before the real server can listen
  // on it.
  server_.Stop();
  testing_support::EnableTwpScreen(5, 2, 5, 1);
  StartRequestServer();
  // The start is asynchronous. Looking at the log before the attempt has been made would miss a
  // failed start and let the calls below run against another process.
  WaitForRequestServerAttempt(5000);
  if (Logged(kLogPdj, "[ServiceDevice]启动设备操作请求端口2011失败")) {
    GTEST_SKIP() << "another process took 127.0.0.1:2011 meanwhile";
  }
  EXPECT_EQ(ShowCallInfo(5, "A001", "5", "1", 0), 0);
  EXPECT_TRUE(Logged(kLogPdj, "[ServiceDevice]设备操作服务启动..."));
  OperQueue* q = QueueOf(2);
  {
    std::lock_guard<plat::Lock> guard(q->Lock);
    ASSERT_EQ(q->Length, 1);
    // E5 is E0 plus the screen's number in its group, 41 is the letter A and 00 01 the number 001.
    // The byte before FF FF is the XOR of the bytes in front of it, here 82.
    EXPECT_EQ(testing_support::HexOf(q->Slots[0].Data, q->Slots[0].DataLen),
              "E5 21 01 01 07 00 05 05 01 41 00 01 82 FF FF");
  }
  int32_t state = -1;
  // Takes the entry out by its serial number, so that it does not stay in group 2's queue for the
  // rest of the test.
  PopupOperCommand(2, q->Slots[0].SerialNo, &state);
  EXPECT_EQ(ShowCallInfo(6, "A001", "5", "1", 0), 402004);  // screen 6 is not configured: style 0

  // Calls made wrongly: each keeps its result, and a line of the log names why. Screen 1
  // serves queue numbers, 2 texts; 3 is not enabled; 4's template overflows with a ticket of
  // 9; 6 has no group; 7 is in group 3, whose controller is not enabled; 8 has ticket style 0.
  testing_support::EnableTwpScreen(1, 1, 1, 1);
  testing_support::EnableTwpScreen(2, 1, 2, 1);
  // A text style: the style 1 number packet has no room for a ticket such as the UTF-8 one below.
  TwpOf(2)->ShowTicketStyle = 3;
  std::snprintf(TwpOf(2)->ShowStyleCN, kTemplateBytes, "请*到#号窗口");
  testing_support::EnableTwpScreen(6, 0, 6, 1);
  testing_support::EnableTwpScreen(3, 1, 3, 1);
  TwpOf(3)->Enabled = 0;
  testing_support::EnableTwpScreen(4, 1, 4, 1);
  // 63 asterisks filled with the 9-character ticket make 567 bytes, past the limit of 255; a
  // number-style screen is refused for it too.
  std::snprintf(TwpOf(4)->ShowStyleCN, kTemplateBytes, "%s", std::string(63, '*').c_str());
  testing_support::EnableTwpScreen(7, 3, 7, 1);
  testing_support::EnableTwpScreen(8, 1, 8, 1);
  TwpOf(8)->ShowTicketStyle = 0;
  // Groups 1 and 2 get a controller and group 3 does not, so that among the cases screen 7 is the
  // one that draws the controller line.
  WirelessOf(1)->Enabled = 1;
  WirelessOf(2)->Enabled = 1;
  struct Case {
    const char* name;
    int (*call)();
    int result;  // as ever
    uint32_t log;
    const char* line;
  };
  // The log column follows who refuses: addresses above 12 stop in the exported function, which
  // writes the TWP log and returns 402006; the rest reach the server, which writes the PDJ log,
  // and its failures come back as 402004. The UTF-8 literals are split after the last escape,
  // since a following digit would be read as part of the hex escape.
  const Case cases[] = {
      {"ticket of 10", [] { return ShowCallInfo(1, "A000000001", "5", "1", 0); }, 402004, kLogPdj,
       "[Proc_OperateDevice_Socket]排队号码长度[10]超过9"},
      {"window of 10", [] { return ShowCallInfo(1, "A001", "1234567890", "1", 0); }, 402004,
       kLogPdj, "[Proc_OperateDevice_Socket]窗口号长度[10]超过9"},
      {"screen 0", [] { return ShowCallInfo(0, "A001", "5", "1", 0); }, 402004, kLogPdj,
       "[Proc_OperateDevice_Socket]设备地址[0]超出范围"},
      {"status of screen -3", [] { return GetDeviceStatus(-3, 0); }, 402004, kLogPdj,
       "[Proc_OperateDevice_Socket]设备地址[-3]超出范围"},
      {"screen 13", [] { return ShowCallInfo(13, "A001", "5", "1", 0); }, 402006, kLogTwp,
       "[ShowCallInfo]综合屏地址[13]不能大于12"},
      {"status of screen 99", [] { return GetDeviceStatus(99, 0); }, 402006, kLogTwp,
       "[GetDeviceStatus]综合屏地址[99]不能大于12"},
      {"text too long", [] { return ShowCallInfo(4, "A00000001", "5", "1", 0); }, 402004, kLogPdj,
       "[Proc_OperateDevice_Socket]显示内容长度超过255"},
      {"no group", [] { return ShowCallInfo(6, "A002", "5", "1", 0); }, 402004, kLogPdj,
       "[Proc_OperateDevice_Socket]设备[6]所在组号[0]不合法"},
      {"ticket style 0", [] { return ShowCallInfo(8, "A001", "5", "1", 0); }, 402004, kLogPdj,
       "[Proc_OperateDevice_Socket]显示方式[0]不支持"},
      {"ticket not starting with a letter or digit", [] { return ShowCallInfo(1, "#001", "5", "1", 0); },
       402004, kLogPdj, "[PackLineScreenNum]排队号码格式不合法[#001]"},
      {"screen not enabled", [] { return ShowCallInfo(3, "A001", "5", "1", 0); }, 0, kLogPdj,
       "[Proc_OperateDevice_Socket]综合屏[3]未启用，仍按其配置发送"},
      {"controller not enabled", [] { return ShowCallInfo(7, "A001", "5", "1", 0); }, 0, kLogPdj,
       "[Proc_OperateDevice_Socket]设备[7]所在第[3]组无线控制器未启用，数据包不会被发送"},
      {"UTF-8 ticket", [] { return ShowCallInfo(2, "\xE7\x94\xB2" "001", "5", "1", 0); }, 0,
       kLogPdj, "[Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，字节：E7 94 B2 30 30 31"},
      {"UTF-8 window", [] { return ShowCallInfo(2, "A001", "\xE4\xB8\x89", "1", 0); }, 0, kLogPdj,
       "[Proc_OperateDevice_Socket]窗口号不是GBK编码，照原样发送，字节：E4 B8 89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    // The server writes its line before it replies.
    EXPECT_TRUE(Logged(c.log, c.line)) << LogOf(c.log);
  }
}

}  // namespace
