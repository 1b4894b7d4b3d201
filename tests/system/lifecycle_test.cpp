// The library's life across processes: an application that quits while its threads are inside
// the driver ends and frees port 2011, and when the serving process ends, another process that
// has the library loaded takes the port over and starts the controller links.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "controller_sim.h"
#include "driver/request_server.h"
#include "driver_host.h"
#include "os_reason_lines.h"
#include "serial_peer.h"
#include "test_support.h"

using namespace system_support;
using testing_support::CountOf;
using testing_support::HexOf;
using testing_support::TempDir;

namespace {

// One network controller (group 1, no acknowledgement) and TWP screen 1 for window 3: a call
// is answered 0 as soon as its packet is queued.
const char kNoAckConfig[] =
    "[Log]\r\nLogLevel=0\r\n"
    "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=0\r\n"
    "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n";

}  // namespace

// Each run loads the library (so it serves port 2011 itself), makes one call, starts eight
// threads that call without pause and quits while they are inside the driver. A run that hangs
// is ended by the time limit and reported; the next run's first call only answers 0 when the
// previous process has let the port go.
TEST(ProcessEnd, AnApplicationThatQuitsWhileItsThreadsCallEndsAndFreesThePort) {
#ifdef _WIN32
  // Under Wine the runs are made by tests/system/process_end_wine.sh (system.process_end_wine),
  // in a wineserver of its own: Wine's own faults at such a process end (a stall before any
  // detach, a listener the server keeps) must not reach the suite's shared server, and are told
  // apart there from a hang in the library by the stalled thread's stack.
  GTEST_SKIP() << "under Wine: system.process_end_wine";
#endif
#if defined(__SANITIZE_THREAD__)
  // A run costs about 1.4 s under TSan: a hundred would take the case past its time limit on a
  // small machine. The sanitizer is here for the races of a process end, which fewer runs meet
  // as well; the plain build makes the hundred.
  constexpr int kRuns = 30;
#else
  constexpr int kRuns = 100;
#endif
  constexpr unsigned kRunLimitMs = 20000;
  TempDir dir;
  testing_support::WriteFileBytes(dir.file("DeviceDriverConf.ini"), kNoAckConfig);
  const std::string results = dir.file("results.txt");
  int hung = 0;
  // The first run that fails ends the loop: the runs after it would only repeat it.
  for (int run = 1; run <= kRuns && hung == 0 && !HasFailure(); ++run) {
    testing_support::WriteFileBytes(results, "");
    const int code = RunChild({dir.path(), results, "load", "show:1:A001:3:1", "busy-exit:8:300"},
                              kRunLimitMs);
    const std::string said = testing_support::ReadFileBytes(results);
    EXPECT_NE(said.find("show 0"), std::string::npos) << "run " << run << ": " << said;
    EXPECT_NE(said.find("exiting"), std::string::npos) << "run " << run << ": " << said;
    if (code == -1) {
      ADD_FAILURE() << "run " << run << " did not end within " << kRunLimitMs << " ms";
      ++hung;
    }
    EXPECT_EQ(code, 0) << "run " << run;
  }
  // A process started afterwards is served.
  testing_support::WriteFileBytes(results, "");
  ASSERT_EQ(RunChild({dir.path(), results, "load", "show:1:A002:3:1"}, kRunLimitMs), 0);
  EXPECT_NE(testing_support::ReadFileBytes(results).find("show 0"), std::string::npos);
}

namespace {

// The serving process: TWP screen 1 for window 3 and no controller, so its calls are answered
// at once and it runs no link that the taking-over process would meet.
const char kServingConfig[] =
    "[Log]\r\nLogLevel=0\r\n[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n";

const char kServing[] = "[ServiceDevice]设备操作服务启动...";
const char kPortTaken[] = "[ServiceDevice]启动设备操作请求端口2011失败";
const char kSerialStarted[] = "[ServiceWirelessCom]第[1]组无线服务启动";
const char kRequestLogged[] = "[Proc_OperateDevice_Socket]";

}  // namespace

// A serves; B (this process) loads the library, finds the port taken and is served by A; A ends;
// within the retry pause B holds the port, answers calls and serves a serial controller
// (group 1) and a network controller (group 2), which it never did while A served.
TEST(Takeover, WhenTheServingProcessEndsAnotherThatHasTheLibraryTakesOver) {
  SerialPeer line;
  int port = 0;
  if (!line.Open(&port)) GTEST_SKIP() << "no serial line on this machine";
  TempDir a;
  TempDir b;
  testing_support::WriteFileBytes(a.file("DeviceDriverConf.ini"), kServingConfig);
  testing_support::WriteFileBytes(
      b.file("DeviceDriverConf.ini"),
      "[Log]\r\nLogLevel=0\r\n"
      "[Wireless1]\r\nEnabled=1\r\nConnectType=1\r\nComPort=" + std::to_string(port) +
          "\r\n[Wireless2]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n"
          "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n"
          "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nShowWindows=3\r\n");
  const std::string results = a.file("results.txt");
  int a_code = -2;
  std::thread serving([&] {
    a_code = RunChild({a.path(), results, "load", "sleep:5000"}, 60000);
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{serving};
  ASSERT_TRUE(WaitForLog(a.path(), "PDJ", kServing, 20000));

  DriverApi api;
  ASSERT_TRUE(LoadDriver(b.path(), &api));
  ASSERT_TRUE(WaitForLog(b.path(), "PDJ", kPortTaken, 5000));
  // With the system's reason for the refused bind.
  EXPECT_TRUE(testing_support::EndsWithOsReason(ReadLog(b.path(), "PDJ"), kPortTaken))
      << testing_support::MessageStarting(ReadLog(b.path(), "PDJ"), kPortTaken);
  // Served by A, and at once: the retries do not make B's calls wait.
  const auto call_start = std::chrono::steady_clock::now();
  EXPECT_EQ(api.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - call_start, std::chrono::seconds(2));
  EXPECT_EQ(CountOf(ReadLog(b.path(), "PDJ"), kRequestLogged), 0u);
  EXPECT_GT(CountOf(ReadLog(a.path(), "PDJ"), kRequestLogged), 0u);
  // B runs no link while A holds the port.
  bool connected = true;
  TcpExchange(ControllerFrame(0x21, 0x81, 0x01), 500, &connected);
  EXPECT_FALSE(connected);
  EXPECT_EQ(CountOf(ReadLog(b.path(), "PDJ"), kSerialStarted), 0u);

  serving.join();
  serving = std::thread();  // joined: the guard has nothing left to wait for
  EXPECT_EQ(a_code, 0);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForLog(b.path(), "PDJ", kServing, dd::kClaimRetryMs + 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - ended,
            std::chrono::milliseconds(dd::kClaimRetryMs + 2000));
  // The same start as a first process: the serial link's start line and the server's, once
  // each; the failed claim was said once, not at every try.
  ASSERT_TRUE(WaitForLog(b.path(), "PDJ", kSerialStarted, 5000));
  const std::string pdj = ReadLog(b.path(), "PDJ");
  EXPECT_EQ(CountOf(pdj, kPortTaken), 1u);
  EXPECT_EQ(CountOf(pdj, kServing), 1u);
  EXPECT_EQ(CountOf(pdj, kSerialStarted), 1u) << pdj;

  EXPECT_EQ(api.ShowCallInfo(1, "B001", "3", "1", 0), 0);
  EXPECT_GT(CountOf(ReadLog(b.path(), "PDJ"), kRequestLogged), 0u);
  // Each controller is opened at its first poll, then gets B001 (screen 1 on the serial line,
  // screen 2 over the network): window 3, letter code 2 and 'B', number 1.
  ASSERT_TRUE(line.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line.ReadFrame(3000)), "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 5000)), "81 21 01 01 15 00 05 01 61 00 00 00 D0 FF FF");
  std::vector<uint8_t> frame;
  for (int i = 0; i < 20 && frame.empty(); ++i) {
    ASSERT_TRUE(line.Write(ControllerFrame(0x21, 0x80, 0x01)));
    frame = line.ReadFrame(500);
  }
  EXPECT_EQ(HexOf(frame), "E1 21 01 01 07 00 05 03 02 42 00 01 80 FF FF");
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 5000)), "E2 21 01 01 07 00 05 03 02 42 00 01 83 FF FF");
}

#ifdef _WIN32
#include <windows.h>
#endif

// The detach at a process end (lpvReserved non-NULL), with every other thread stopped as a
// process end leaves them: it writes the unload line, and closes the listener of port 2011 only
// under Wine, whose server can keep an ended process's listener. On Windows it does nothing
// else: the system closes an ended process's sockets itself, and the port stays this process's
// until then. (Windows' own behaviour here cannot be shown under Wine; the test reads which of
// the two it runs on.)
TEST(ProcessEnd, TheDetachWritesTheUnloadLineAndLetsThePortGoOnlyUnderWine) {
#ifndef _WIN32
  GTEST_SKIP() << "a detach with lpvReserved is a Windows notion; Linux runs a destructor at exit";
#else
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  TempDir dir;
  testing_support::WriteFileBytes(dir.file("DeviceDriverConf.ini"), kNoAckConfig);
  const std::string results = dir.file("results.txt");
  ASSERT_EQ(RunChild({dir.path(), results, "load", "show:1:A001:3:1", "process-end-detach"}, 20000),
            0);
  const std::string said = testing_support::ReadFileBytes(results);
  EXPECT_NE(said.find("show 0"), std::string::npos) << said;
  EXPECT_NE(said.find(wine ? "port free" : "port held"), std::string::npos) << said;
  EXPECT_EQ(CountOf(ReadLog(dir.path(), "TWP"), "[DllMain]-------------动态库卸载------------------"),
            1u);
#endif
}
