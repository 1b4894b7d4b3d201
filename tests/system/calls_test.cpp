// The exports of the real library, called as an application calls them: result codes, the
// requests' trace lines, queued packets, time-outs, and a second application process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller_sim.h"
#include "driver_host.h"
#include "test_support.h"

using namespace system_support;
using testing_support::Hex;
using testing_support::HexOf;
using testing_support::TempDir;

namespace {

// One network controller (group 1, no acknowledgement) and TWP screen 1 for window 3.
const char* kNoAckConfig =
    "[Log]\r\nLogLevel=2\r\nLogSavedDays=30\r\n"
    "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=0\r\n"
    "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n";

class Calls : public testing::Test {
 protected:
  void Load(const char* ini) {
    if (ini) testing_support::WriteFileBytes(dir_.file("DeviceDriverConf.ini"), ini);
    ASSERT_TRUE(LoadDriver(dir_.path(), &api_));
  }
  TempDir dir_;
  DriverApi api_;
};

}  // namespace

TEST_F(Calls, AddressAboveTwelveIsRefusedWithoutAConnection) {
  Load(nullptr);
  EXPECT_EQ(api_.GetDeviceStatus(13, 0), 402006);
  EXPECT_EQ(api_.ShowCallInfo(13, "A001", "3", "1", 0), 402006);
  std::string twp = ReadLog(dir_.path(), "TWP");
  EXPECT_NE(twp.find("[GetDeviceStatus]iAddr=[13]"), std::string::npos);
  EXPECT_NE(twp.find("[GetDeviceStatus]综合屏地址[13]不能大于12"), std::string::npos);
  EXPECT_NE(twp.find("[ShowCallInfo]综合屏地址[13]不能大于12"), std::string::npos);
  // Nothing reached the request server.
  EXPECT_EQ(ReadLog(dir_.path(), "PDJ").find("[Proc_OperateDevice_Socket]"), std::string::npos);
  EXPECT_EQ(api_.OpenDevice(7, 0), 0);
  EXPECT_EQ(api_.CloseDevice(0), 0);
  twp = ReadLog(dir_.path(), "TWP");
  EXPECT_NE(twp.find("[OpenDevice]iPort=[7]"), std::string::npos);
  EXPECT_NE(twp.find("[CloseDevice]关闭串口"), std::string::npos);
}

TEST_F(Calls, ACallWithoutAcknowledgementIsAnsweredAtOnceAndItsPacketWaits) {
  Load(kNoAckConfig);
  // The very first call right after the load is served by this process's own server.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::string twp = ReadLog(dir_.path(), "TWP");
  EXPECT_NE(twp.find("[ShowCallInfo]iAddr=[1]，pNumber=[A001]，ppWinId=[3]，pStyle=[1]"),
            std::string::npos)
      << twp;
  EXPECT_NE(twp.find("[ShowCallInfo]发送综合屏[1]操作数据包：002538000110004A001000130001" "1"),
            std::string::npos);
  EXPECT_NE(twp.find("[ShowCallInfo]接收综合屏[1]操作返回数据包：0009000000010"), std::string::npos);
  // The controller's first poll opens it; the second takes the waiting packet.
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), "E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF");
}

TEST_F(Calls, AStatusQueryNobodyAnswersFailsAfterTheWait) {
  Load(kNoAckConfig);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.GetDeviceStatus(1, 0), 402004);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(9000));
  EXPECT_TRUE(WaitForLog(dir_.path(), "PDJ", "[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[1]", 2000));
  std::string twp = ReadLog(dir_.path(), "TWP");
  EXPECT_NE(twp.find("[GetDeviceStatus]发送综合屏[1]查询状态数据包：0007390001" "1"), std::string::npos);
  EXPECT_NE(twp.find("[GetDeviceStatus]接收综合屏[1]返回状态数据包：0009000000011"), std::string::npos);
}

TEST_F(Calls, ASecondApplicationIsServedByTheFirst) {
  Load(kNoAckConfig);
  TempDir second;
  testing_support::WriteFileBytes(second.file("DeviceDriverConf.ini"), kNoAckConfig);
  std::string results = second.file("results.txt");
  // Let the first process's server claim the port before the second one starts.
  ASSERT_EQ(api_.GetDeviceStatus(13, 0), 402006);
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceDevice]设备操作服务启动...", 5000));
  ASSERT_EQ(RunChild({second.path(), results, "load", "show:1:B002:3:1"}, 60000), 0);
  EXPECT_NE(testing_support::ReadFileBytes(results).find("show 0"), std::string::npos);
  EXPECT_NE(ReadLog(second.path(), "PDJ").find("[ServiceDevice]启动设备操作请求端口2011失败"),
            std::string::npos);
  // The request reached the first process's handler.
  EXPECT_NE(ReadLog(dir_.path(), "PDJ").find("接收数据包：002538000110004B002"), std::string::npos);
}

TEST_F(Calls, ExportsResolveByNameAndOrdinal) {
  Load(nullptr);
  EXPECT_EQ(FindExport(api_, "CloseDevice"), reinterpret_cast<void*>(api_.CloseDevice));
#ifdef _WIN32
  EXPECT_EQ(FindExport(api_, nullptr, 1), reinterpret_cast<void*>(api_.CloseDevice));
  EXPECT_EQ(FindExport(api_, nullptr, 2), reinterpret_cast<void*>(api_.GetDeviceStatus));
  EXPECT_EQ(FindExport(api_, nullptr, 3), reinterpret_cast<void*>(api_.OpenDevice));
  EXPECT_EQ(FindExport(api_, nullptr, 4), reinterpret_cast<void*>(api_.ShowCallInfo));
  EXPECT_EQ(FindExport(api_, nullptr, 5), nullptr);
  EXPECT_EQ(FindExport(api_, "ShowCallInfo@20"), nullptr);
  EXPECT_EQ(FindExport(api_, "_ShowCallInfo@20"), nullptr);
#endif
  // Internal functions stay inside the library.
  EXPECT_EQ(FindExport(api_, "WriteLog"), nullptr);
  EXPECT_EQ(FindExport(api_, "_Z8WriteLogjPKc"), nullptr);
}
