// Takeover all the way: a process that serves a network controller (whose connection is open)
// and a serial controller ends, normally, killed or (Windows) with a slow detach that keeps its
// controller listener and serial port a while after the driver's own detach. A process that
// waits with the library loaded then serves both controllers within 10 s, and a call made
// through it reaches both screens. While the first process serves, the waiting one's calls are
// answered by it without delay, and a call in the gap between the two fails at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "controller_sim.h"
#include "driver/request_server.h"
#include "driver_host.h"
#include "os_reason_lines.h"
#include "platform/platform.h"
#include "serial_peer.h"
#include "test_support.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

using namespace system_support;
using testing_support::CountOf;
using testing_support::HexOf;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Lets a child that waits for its go file end, however the test ends, and joins its thread.
struct GoThenJoin {
  std::thread& t;
  const std::string& go;
  ~GoThenJoin() {
    testing_support::WriteFileBytes(go, "");
    if (t.joinable()) t.join();
  }
};

const char kServing[] = "[ServiceDevice]设备操作服务启动...";
const char kPortTaken[] = "[ServiceDevice]启动设备操作请求端口2011失败";
const char kSerialStarted[] = "[ServiceWirelessCom]第[1]组无线服务启动";
const char kNetworkStarted[] = "[ServiceWirelessSocket]网络无线服务启动...";
const char kUnload[] = "[DllMain]-------------动态库卸载------------------";

const char kOpenReply80[] = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF";
const char kOpenReply81[] = "81 21 01 01 15 00 05 01 61 00 00 00 D0 FF FF";

// Group 1 on the serial line, group 2 over the network, TWP screens 1 and 2 (one per group)
// both for window 3, no acknowledgement. ReconnectSeconds=0: a port found in use is claimed
// again all the same.
std::string Config(int port) {
  return "[Log]\r\nLogLevel=0\r\n"
         "[Wireless1]\r\nEnabled=1\r\nConnectType=1\r\nReconnectSeconds=0\r\nComPort=" +
         std::to_string(port) +
         "\r\n[Wireless2]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n"
         "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n"
         "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nShowWindows=3\r\n";
}

enum class End { kNormal, kKilled, kSlowDetach };

struct Form {
  End end;
  const char* name;
};

std::string NameOf(const testing::TestParamInfo<Form>& form) { return form.param.name; }
void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

// Polls the serial line (a frame every second) until a frame comes back.
std::vector<uint8_t> PollLine(SerialPeer& line, unsigned timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<uint8_t> frame;
  while (frame.empty() && Clock::now() < deadline) {
    if (!line.Write(ControllerFrame(0x21, 0x80, 0x01))) break;
    frame = line.ReadFrame(1000);
  }
  return frame;
}

bool WaitUntil(const std::string& folder, const char* text, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return WaitForLog(folder, "PDJ", text, left.count() > 0 ? static_cast<unsigned>(left.count()) : 0);
}

class Takeover : public testing::TestWithParam<Form> {};

}  // namespace

TEST_P(Takeover, AWaitingProcessServesBothControllersWithinTenSeconds) {
  const End end = GetParam().end;
#ifndef _WIN32
  if (end == End::kSlowDetach) GTEST_SKIP() << "a detach at a process end is a Windows notion";
#endif
  SerialPeer line;
  int port = 0;
  if (!line.Open(&port)) GTEST_SKIP() << "no serial line on this machine";
  TempDir a;
  TempDir b;
  testing_support::WriteFileBytes(a.file("DeviceDriverConf.ini"), Config(port));
  testing_support::WriteFileBytes(b.file("DeviceDriverConf.ini"), Config(port));
  const std::string go = a.file("go");
  std::vector<std::string> steps = {a.path(), a.file("results.txt")};
  // Loaded first, detached after the driver: the ending process keeps its ports 4 s longer.
  if (end == End::kSlowDetach) steps.push_back("slow-detach:4000");
  steps.push_back("load");
  steps.push_back("wait-file:" + go);
  if (end == End::kKilled) steps.push_back("kill");

  constexpr auto kChildLimit = std::chrono::seconds(60);
  int a_code = -2;
  Clock::time_point a_started = Clock::now();
  Clock::time_point a_ended;
  std::thread serving([&] {
    a_code = RunChild(steps, static_cast<unsigned>(
                                std::chrono::milliseconds(kChildLimit).count()));
    a_ended = Clock::now();
  });
  const GoThenJoin join{serving, go};

  // A serves both controllers: each is opened at its first frame.
  ASSERT_TRUE(WaitForLog(a.path(), "PDJ", kSerialStarted, 20000));
  ASSERT_TRUE(WaitForLog(a.path(), "PDJ", kNetworkStarted, 20000));
  EXPECT_EQ(HexOf(PollLine(line, 10000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), kOpenReply81);
  // The network controller is connected when A ends: half a message, the rest never comes.
  const plat::Socket connected = plat::TcpConnect("127.0.0.1", 9002);
  ASSERT_NE(connected, plat::kInvalidSocket);
  plat::SendAll(connected, "00", 2);

  DriverApi api;
  ASSERT_TRUE(LoadDriver(b.path(), &api));
  ASSERT_TRUE(WaitForLog(b.path(), "PDJ", kPortTaken, 10000));
  // B's calls go to A and take no longer than A's own: a call is a loopback round trip, so the
  // quickest of a few is well under a second even on a loaded machine.
  auto quickest = std::chrono::milliseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(api.GetDeviceStatus(13, 0), 402006);  // answered by the export alone
    EXPECT_EQ(api.ShowCallInfo(1, "A001", "3", "1", 0), 0);
    quickest = std::min(quickest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - start));
  }
  EXPECT_LT(quickest.count(), 700) << "a call from a process that does not serve port 2011";

  testing_support::WriteFileBytes(go, "");
  serving.join();
  // A killed child reads as -1, as one ended by the time limit does: the time tells them apart.
  const bool a_ended_in_time =
      a_code == 0 || (end == End::kKilled && a_ended - a_started < kChildLimit - std::chrono::seconds(5));
  // A call in the gap (before B holds the port) fails at once; one after is served.
  const auto gap_start = Clock::now();
  const int gap_call = api.ShowCallInfo(1, "A002", "3", "1", 0);
  const auto gap_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gap_start).count();
  if (gap_call == DD_RESULT_NO_CONNECTION) {
    EXPECT_LT(gap_ms, 800) << "a call in the takeover gap";
  }
#ifdef _WIN32
  if (!a_ended_in_time) {
    // Wine's own stall at a busy process end comes before any detach (see
    // process_end_wine.sh); the time limit has ended A as a kill would. Any other hang fails.
    ASSERT_EQ(CountOf(ReadLog(a.path(), "TWP"), kUnload), 0u) << "A hung after its detach";
    std::printf("A stalled before its detach (Wine's own stall) and was ended\n");
  }
#else
  ASSERT_TRUE(a_ended_in_time) << "A did not end";
#endif
  plat::CloseSocket(connected);

  // B holds 2011, 9002 and the serial port within 10 s of A's end.
  const auto deadline = a_ended + std::chrono::seconds(10);
  ASSERT_TRUE(WaitUntil(b.path(), kServing, deadline)) << ReadLog(b.path(), "PDJ");
  ASSERT_TRUE(WaitUntil(b.path(), kNetworkStarted, deadline)) << ReadLog(b.path(), "PDJ");
  ASSERT_TRUE(WaitUntil(b.path(), kSerialStarted, deadline)) << ReadLog(b.path(), "PDJ");
  const std::string pdj = ReadLog(b.path(), "PDJ");
  EXPECT_EQ(CountOf(pdj, kPortTaken), 1u) << pdj;
  EXPECT_EQ(CountOf(pdj, kServing), 1u) << pdj;
  EXPECT_EQ(CountOf(pdj, kSerialStarted), 1u) << pdj;
  EXPECT_EQ(CountOf(pdj, kNetworkStarted), 1u) << pdj;
  // Port 9002 still held by an ending A: its failure said once, however often it was tried.
  EXPECT_LE(CountOf(pdj, "[ServiceWirelessSocket]获取网络无线服务端口失败"), 1u) << pdj;

  // A call through B reaches both screens: each controller is opened by B at its first frame,
  // then gets B001 (window 3, letter code 2 and 'B', number 1).
  EXPECT_EQ(api.ShowCallInfo(1, "B001", "3", "1", 0), 0);
  EXPECT_EQ(HexOf(PollLine(line, 10000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), kOpenReply81);
  // A gap call that B already served (a slow detach lets B hold 2011 before A has ended) went
  // out first: A002, number 2.
  if (gap_call == 0) {
    EXPECT_EQ(HexOf(PollLine(line, 10000)), "E1 21 01 01 07 00 05 03 01 41 00 02 83 FF FF");
    EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), "E2 21 01 01 07 00 05 03 01 41 00 02 80 FF FF");
  }
  EXPECT_EQ(HexOf(PollLine(line, 10000)), "E1 21 01 01 07 00 05 03 02 42 00 01 80 FF FF");
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), "E2 21 01 01 07 00 05 03 02 42 00 01 83 FF FF");
}

INSTANTIATE_TEST_SUITE_P(ServingProcessEnds, Takeover,
                         testing::Values(Form{End::kNormal, "Normally"},
                                         Form{End::kKilled, "Killed"},
                                         Form{End::kSlowDetach, "WithASlowDetach"}),
                         NameOf);

namespace {

// Breaks this process's listening socket of port 2011 from outside the driver, as a failing
// network stack would: shutdown() on it makes its accept fail (Linux). False when no such
// socket is found.
bool BreakRequestListener() {
#ifdef _WIN32
  return false;
#else
  for (int s = 0; s < 4096; ++s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET ||
        ntohs(sa.sin_port) != 2011)
      continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
      continue;
    return shutdown(s, SHUT_RDWR) == 0;
  }
  return false;
#endif
}

}  // namespace

// The request listener of the serving process (this one) breaks while another process waits:
// the break is logged with the system's reason, the links of this process let their ports go,
// and whichever process then holds port 2011 (this one listening again, or the waiting one)
// serves both controllers, and a call reaches both screens.
TEST(BrokenRequestListener, IsLoggedAndWhoeverHoldsThePortNextServesBothControllers) {
#ifdef _WIN32
  // Windows (and Wine) refuse shutdown() on a listening socket, and closing the driver's handle
  // under it would let the handle's value be reused while the driver still closes it.
  GTEST_SKIP() << "a listener cannot be broken from outside the driver here";
#endif
  SerialPeer line;
  int port = 0;
  if (!line.Open(&port)) GTEST_SKIP() << "no serial line on this machine";
  TempDir a;
  TempDir c;
  testing_support::WriteFileBytes(a.file("DeviceDriverConf.ini"), Config(port));
  testing_support::WriteFileBytes(c.file("DeviceDriverConf.ini"), Config(port));
  DriverApi api;
  ASSERT_TRUE(LoadDriver(a.path(), &api));
  ASSERT_TRUE(WaitForLog(a.path(), "PDJ", kSerialStarted, 20000));
  ASSERT_TRUE(WaitForLog(a.path(), "PDJ", kNetworkStarted, 20000));
  EXPECT_EQ(HexOf(PollLine(line, 10000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), kOpenReply81);

  const std::string go = c.file("go");
  int c_code = -2;
  std::thread waiting([&] {
    c_code = RunChild({c.path(), c.file("results.txt"), "load", "wait-file:" + go}, 90000);
  });
  const GoThenJoin join{waiting, go};
  ASSERT_TRUE(WaitForLog(c.path(), "PDJ", kPortTaken, 20000));

  ASSERT_TRUE(BreakRequestListener()) << "no listener of port 2011 found in this process";
  const auto broke = Clock::now();
  const char kBroken[] = "[ServiceDevice]设备操作请求端口2011失效：";
  ASSERT_TRUE(WaitForLog(a.path(), "PDJ", kBroken, 5000)) << ReadLog(a.path(), "PDJ");
  // With the system's reason: a number after the colon.
  const std::string pdj = ReadLog(a.path(), "PDJ");
  const size_t at = pdj.find(kBroken) + std::string(kBroken).size();
  EXPECT_TRUE(at < pdj.size() && (std::isdigit(static_cast<unsigned char>(pdj[at])) || pdj[at] == '-'))
      << pdj.substr(pdj.find(kBroken));

  // Whoever holds 2011 next starts both links anew within 10 s.
  const auto deadline = broke + std::chrono::seconds(10);
  bool served = false;
  std::string holder;
  while (!served && Clock::now() < deadline) {
    for (const std::string& folder : {a.path(), c.path()}) {
      const std::string log = ReadLog(folder, "PDJ");
      // This process's new start comes after the break; the links may say theirs first.
      const size_t from = folder == a.path() ? log.find(kBroken) : 0;
      if (log.find(kServing, from) != std::string::npos &&
          log.find(kSerialStarted, from) != std::string::npos &&
          log.find(kNetworkStarted, from) != std::string::npos) {
        served = true;
        holder = folder;
      }
    }
    if (!served) plat::SleepMs(100);
  }
  ASSERT_TRUE(served) << "this process:\n" << ReadLog(a.path(), "PDJ") << "\nthe waiting one:\n"
                      << ReadLog(c.path(), "PDJ");

  EXPECT_EQ(api.ShowCallInfo(1, "B001", "3", "1", 0), 0);
  EXPECT_EQ(HexOf(PollLine(line, 10000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), kOpenReply81);
  std::vector<uint8_t> serial_packet;
  const auto packet_deadline = Clock::now() + std::chrono::seconds(10);
  while (serial_packet.empty() && Clock::now() < packet_deadline) serial_packet = PollLine(line, 1000);
  EXPECT_EQ(HexOf(serial_packet), "E1 21 01 01 07 00 05 03 02 42 00 01 80 FF FF");
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), "E2 21 01 01 07 00 05 03 02 42 00 01 83 FF FF");
}

// Port 9002 held by another listener when the driver starts (as by a process that is ending, or
// on Windows an exclusive listener whose accepted connection lingers): the driver says so once,
// serves the port once it is free (within the claim interval), and says that once.
TEST(ControllerPort, HeldAtTheStartIsClaimedOnceFreeAndEachIsSaidOnce) {
  ASSERT_EQ(plat::SocketStartup(), 0);
  const plat::Socket other = plat::TcpListen(nullptr, 9002, 4);
  ASSERT_NE(other, plat::kInvalidSocket);
  TempDir dir;
  testing_support::WriteFileBytes(
      dir.file("DeviceDriverConf.ini"),
      "[Log]\r\nLogLevel=0\r\n[Wireless2]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n"
      "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nShowWindows=3\r\n");
  DriverApi api;
  ASSERT_TRUE(LoadDriver(dir.path(), &api));
  const char kNoPort[] = "[ServiceWirelessSocket]获取网络无线服务端口失败";
  ASSERT_TRUE(WaitForLog(dir.path(), "PDJ", kNoPort, 10000));
  // With the system's reason for the refused bind.
  EXPECT_TRUE(testing_support::EndsWithOsReason(ReadLog(dir.path(), "PDJ"), kNoPort))
      << testing_support::MessageStarting(ReadLog(dir.path(), "PDJ"), kNoPort);
  // Tried again meanwhile, said once.
  plat::SleepMs(dd::kClaimRetryMs + 500);
  EXPECT_EQ(CountOf(ReadLog(dir.path(), "PDJ"), kNoPort), 1u);
  EXPECT_EQ(CountOf(ReadLog(dir.path(), "PDJ"), kNetworkStarted), 0u);
  plat::CloseSocket(other);
  const auto freed = Clock::now();
  ASSERT_TRUE(WaitForLog(dir.path(), "PDJ", kNetworkStarted, dd::kClaimRetryMs + 3000));
  EXPECT_LT(Clock::now() - freed, std::chrono::milliseconds(dd::kClaimRetryMs + 2000));
  const std::string pdj = ReadLog(dir.path(), "PDJ");
  EXPECT_EQ(CountOf(pdj, kNoPort), 1u) << pdj;
  EXPECT_EQ(CountOf(pdj, kNetworkStarted), 1u) << pdj;
  // And it serves: the controller is opened at its first poll.
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 10000)), kOpenReply81);
  plat::SocketCleanup();
}
