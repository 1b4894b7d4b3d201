// Security checks on the real library: the request port serves the loopback address only, a
// controller connection from an address no network controller carries is closed unread, and
// no request or configuration value is ever used as a path, a format string or a command.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "driver_host.h"
#include "fault_support.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace system_support;
using namespace fault_support;
using testing_support::HexOf;
using testing_support::TempDir;

namespace fs = std::filesystem;

namespace {

const char* kStarted = "[ServiceDevice]设备操作服务启动...";
const char* kListening = "[ServiceWirelessSocket]网络无线服务启动...";

// A show-call or status request as the exports frame it, from any field texts.
std::string Request(const std::string& type, const std::string& command, const std::string& address,
                    const std::vector<std::string>& fields = {}) {
  std::string body = type + command + testing_support::LengthPrefixed(address);
  for (const std::string& f : fields) body += testing_support::LengthPrefixed(f);
  return testing_support::LengthPrefixed(body);
}

// Every file under `root`, as paths relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    files.insert(fs::relative(it->path(), root, ec).generic_string());
  return files;
}

// Nothing but the configuration, the library and the two day logs in the Log folder.
void ExpectOnlyOwnFiles(const std::string& folder) {
  for (const std::string& f : FilesUnder(folder)) {
    bool own = f == "DeviceDriverConf.ini" || f == LibraryFileName() || f == "Log" ||
               (f.rfind("Log/TWP.", 0) == 0 && f.size() == 22) ||
               (f.rfind("Log/PDJ.", 0) == 0 && f.size() == 22);
    EXPECT_TRUE(own) << "unexpected file " << f << " in " << folder;
  }
}

class Security : public testing::Test {
 protected:
  void SetUp() override { plat::SocketStartup(); }
  void Load(const std::string& ini) {
    testing_support::WriteFileBytes(dir_.file("DeviceDriverConf.ini"), ini);
    ASSERT_TRUE(LoadDriver(dir_.path(), &api_));
    ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", kStarted, 5000));
  }
  std::string Pdj() { return ReadLog(dir_.path(), "PDJ"); }
  TempDir dir_;
  DriverApi api_;
};

}  // namespace

TEST_F(Security, TheRequestPortAnswersOnlyOnTheLoopbackAddress) {
  Load("[Log]\r\nLogLevel=1\r\n"
       "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n");
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", kListening, 5000));
  // 127.0.0.2 is a local address here: the controller port, bound to every address, answers it.
  plat::Socket other = plat::TcpConnect("127.0.0.2", kControllerPort);
  if (other == plat::kInvalidSocket) GTEST_SKIP() << "127.0.0.2 is not a local address here";
  plat::CloseSocket(other);

  plat::Socket s = plat::TcpConnect("127.0.0.1", kRequestPort);
  EXPECT_NE(s, plat::kInvalidSocket) << "the request port does not answer on 127.0.0.1";
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
  s = plat::TcpConnect("127.0.0.2", kRequestPort);
  EXPECT_EQ(s, plat::kInvalidSocket) << "the request port answers on 127.0.0.2";
  if (s != plat::kInvalidSocket) plat::CloseSocket(s);
}

// A controller connection is served only when its remote address is, byte for byte, the IP of
// an enabled network controller.
struct AddressCase {
  const char* what;
  const char* group1;  // the keys of [Wireless1]
  const char* source;  // the address the connection comes from
  bool served;
};

// Case names in test listings instead of raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.what; }

class ControllerAddress : public Security, public testing::WithParamInterface<AddressCase> {};

TEST_P(ControllerAddress, IsServedOnlyForAConfiguredController) {
  const AddressCase& c = GetParam();
  // Group 2 keeps the controller port open in every case.
  Load(std::string("[Log]\r\nLogLevel=2\r\n[Wireless1]\r\n") + c.group1 +
       "\r\n[Wireless2]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.9\r\n");
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", kListening, 5000));
  plat::Socket s = ConnectFrom(c.source, "127.0.0.1", kControllerPort);
  if (s == plat::kInvalidSocket) GTEST_SKIP() << "cannot connect from " << c.source;
  const std::vector<uint8_t> poll = ControllerFrame(0x21, 0x80, 0x01);
  std::vector<uint8_t> wire = {'0', '0', '1', '0'};
  wire.insert(wire.end(), poll.begin(), poll.end());
  plat::SendAll(s, wire.data(), wire.size());
  // Generous waits: under the thread sanitizer with other cases running a close takes a while.
  Received r = ReadUntilClosed(s, 6000);
  plat::CloseSocket(s);
  EXPECT_TRUE(r.closed);
  const std::string refused = std::string("[Proc_Wireless_Socket]网络模块IP(") + c.source +
                              ")没有在配置文件中设置，不做处理";
  if (c.served) {
    EXPECT_EQ(HexOf(r.bytes), "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
    EXPECT_EQ(Pdj().find(refused), std::string::npos);
    return;
  }
  EXPECT_TRUE(r.bytes.empty()) << HexOf(r.bytes);
  // Whether the close shows as a reset depends on whether our poll had arrived before it, so
  // the log is the witness that nothing was read: no receive line, only the refusal.
  EXPECT_TRUE(WaitForLog(dir_.path(), "PDJ", refused, 5000)) << Pdj();
  std::string pdj = Pdj();
  EXPECT_EQ(pdj.find("[Proc_Wireless_Socket]接收无线数据包"), std::string::npos);
  EXPECT_EQ(pdj.find("[tran_proc_wireless]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControllerAddress,
    testing::Values(
        AddressCase{"configured", "Enabled=1\r\nConnectType=2\r\nIP=127.0.0.1", "127.0.0.1", true},
        AddressCase{"another address", "Enabled=1\r\nConnectType=2\r\nIP=127.0.0.9", "127.0.0.1",
                    false},
        AddressCase{"format characters", "Enabled=1\r\nConnectType=2\r\nIP=%s%n%x%n", "127.0.0.1",
                    false},
        AddressCase{"a longer address with the IP as prefix",
                    "Enabled=1\r\nConnectType=2\r\nIP=127.0.0.1", "127.0.0.10", false},
        AddressCase{"the same number written otherwise",
                    "Enabled=1\r\nConnectType=2\r\nIP=127.0.0.01", "127.0.0.1", false},
        AddressCase{"a serial controller", "Enabled=1\r\nConnectType=1\r\nComPort=0\r\nIP=127.0.0.1",
                    "127.0.0.1", false},
        AddressCase{"a disabled controller", "Enabled=0\r\nConnectType=2\r\nIP=127.0.0.1",
                    "127.0.0.1", false}),
    [](const testing::TestParamInfo<AddressCase>& param_info) {
      std::string name;
      for (char ch : std::string(param_info.param.what))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

TEST_F(Security, RequestTextsAreNeverPathsFormatsOrCommands) {
  Load("[Log]\r\nLogLevel=2\r\n"
       "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=0\r\n"
       "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n"
       "[Twp2]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=2\r\nShowWindows=4\r\nShowTicketStyle=3\r\n"
       "Width=20\r\n");
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", kListening, 5000));
  ASSERT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");

  // A window of "../../x" has the value 0, so only the addressed screen is reached; screen 1
  // takes only tickets that start with a letter or digit.
  EXPECT_EQ(api_.ShowCallInfo(1, "%n%n%n%s", "../../x", "1", 0), 402004);
  EXPECT_NE(ReadLog(dir_.path(), "TWP").find("pNumber=[%n%n%n%s]，ppWinId=[../../x]"),
            std::string::npos);
  // Screen 2 shows the filled template as text: the bytes travel unchanged.
  EXPECT_EQ(api_.ShowCallInfo(2, "%n%n%n%s", "../../x", "%n", 0), 0);
  std::vector<uint8_t> packet = PollUntilAnswer(0x80, 5000);
  EXPECT_NE(AsText(packet).find("%n%n%n%s"), std::string::npos) << HexOf(packet);
  EXPECT_NE(AsText(packet).find("../../x"), std::string::npos) << HexOf(packet);
  EXPECT_EQ(api_.ShowCallInfo(2, "$(id)", ";touch y", "`x`", 0), 0);
  packet = PollUntilAnswer(0x80, 5000);
  EXPECT_NE(AsText(packet).find("$(id)"), std::string::npos) << HexOf(packet);

  // Raw requests with such texts in every field get the protocol's answer.
  const std::vector<std::string> requests = {
      Request("3", "9", "%n%s"),
      Request("3", "8", "%s%s%s%s", {"A001", "3", "1"}),
      Request("%", "n", "1", {"%n", "%s", "%x"}),
      Request("2", "8", "1", {"%n%n%n%n", "../..", "%s"}),
      Request("3", "8", "1", {"A001", "/etc/x", "$(touch y)"}),
      Request("3", "8", "..\\..\\x", {"A001", "..\\x", "1"}),
  };
  for (const std::string& request : requests) {
    Received r = RequestExchange(request, false, 8000);
    EXPECT_TRUE(IsReply(r.bytes)) << request << " got " << AsText(r.bytes);
    EXPECT_NE(Pdj().find("[Proc_OperateDevice_Socket]接收数据包：" + request), std::string::npos)
        << request << " is not in the log as sent";
  }

  // No file appeared anywhere a window, ticket or style could have pointed.
  ExpectOnlyOwnFiles(dir_.path());
  fs::path here = fs::path(dir_.path());
  for (const fs::path& p : {here / ".." / "x", here / ".." / ".." / "x", here / "Log" / ".." / "x",
                            fs::current_path() / "x", fs::current_path() / "y",
                            fs::current_path() / ".." / ".." / "x"})
    EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(Security, ConfigurationValuesWithFormatCharactersAreOnlyData) {
  Load("[Log]\r\nLogLevel=%n%s%n\r\nLogSavedDays=%s%s\r\nLogPath=..\\..\\evil\r\n"
       "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=0\r\n"
       "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3,%n,%s\r\n"
       "ShowStyleEN=%s%s%s%n\r\n"
       "[Twp2]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=2\r\nShowWindows=4\r\nShowTicketStyle=3\r\n"
       "Width=20\r\nShowStyleCN=%s%n*%x\r\n");
  std::string pdj = Pdj();
  // Bad values are reported as they were written.
  EXPECT_NE(pdj.find("[InitializeData]日志级别读取错误:[%n%s%n]"), std::string::npos) << pdj;
  EXPECT_NE(pdj.find("[InitializeData]日志_删除设置错误:[%s%s]"), std::string::npos) << pdj;
  EXPECT_NE(pdj.find("英文显示模板格式:[%s%s%s%n]"), std::string::npos) << pdj;
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", kListening, 5000));
  // The driver serves as usual: the open reply, a number packet, a text from the template.
  ASSERT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
  EXPECT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), "E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF");
  EXPECT_EQ(api_.ShowCallInfo(2, "A002", "4", "1", 0), 0);
  std::vector<uint8_t> packet = PollUntilAnswer(0x80, 5000);
  EXPECT_NE(AsText(packet).find("%s%nA002%x"), std::string::npos) << HexOf(packet);
  ExpectOnlyOwnFiles(dir_.path());
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / ".." / ".." / "evil"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / ".." / "evil"));
}
