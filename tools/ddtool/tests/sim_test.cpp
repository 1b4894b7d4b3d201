// The simulated controller on its links: against a scripted driver over TCP (what it sends,
// in which order, how it answers), over a serial line (a pseudo-terminal on Linux), and
// against the real driver library loaded in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "driver_client.h"
#include "platform/platform.h"
#include "bound_port.h"
#include "pty_support.h"
#include "sim.h"
#include "test_support.h"
#include "tool_test_support.h"

using testing_support::Hex;
using testing_support::HexOf;

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share

using Clock = std::chrono::steady_clock;

// A port of its own: under Wine the tests share the host's loopback with other suites.

const char* const kOpenReply = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF";
const char* const kTwpNumber = "E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF";
const char* const kStatusQuery = "E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF";
const char* const kLineText =
    "C1 21 01 01 A1 00 0D 03 01 00 00 01 FD FB FD FB 00 00 00 02 41 42 4E FF FF";

// Plays the driver's controller port: takes one frame per connection (4-digit prefix first)
// and answers the n-th connection with the n-th scripted packet (or nothing).
class ScriptedDriver {
 public:
  explicit ScriptedDriver(std::vector<std::string> answers) : answers_(std::move(answers)) {
    plat::SocketStartup();
    listener_ = plat::TcpListen("127.0.0.1", 0, 5);  // a port the system picks: port()
    port_ = testing_support::BoundPort(listener_);
    if (listener_ != plat::kInvalidSocket) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDriver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != plat::kInvalidSocket) plat::CloseSocket(listener_);
    plat::SocketCleanup();
  }
  bool listening() const { return listener_ != plat::kInvalidSocket && port_ != 0; }
  std::string port() const { return std::to_string(port_); }
  // "0010 21 80 ..." per connection: the prefix as text, then the frame in hex.
  std::vector<std::string> Received() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!stop_ && Clock::now() < deadline) {
      if (plat::WaitReadable(listener_, 50) != 1) continue;
      plat::AcceptError e;
      plat::Socket s = plat::TcpAccept(listener_, &e);
      if (s == plat::kInvalidSocket) continue;
      std::vector<uint8_t> in;
      const auto until = Clock::now() + std::chrono::seconds(2);
      size_t want = 4;
      while (in.size() < want && Clock::now() < until) {
        if (plat::WaitReadable(s, 50) != 1) continue;
        uint8_t buf[256];
        int n = plat::Recv(s, buf, sizeof buf);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
        if (in.size() >= 4) want = 4 + std::stoul(std::string(in.begin(), in.begin() + 4));
      }
      std::string text = in.size() >= 4 ? std::string(in.begin(), in.begin() + 4) : "";
      if (in.size() > 4) text += " " + HexOf(in.data() + 4, in.size() - 4);
      const size_t index = received_.size();
      received_.push_back(text);
      if (index < answers_.size() && !answers_[index].empty()) {
        std::vector<uint8_t> answer = Hex(answers_[index]);
        plat::SendAll(s, answer.data(), answer.size());
      }
      plat::CloseSocket(s);
    }
  }

  std::vector<std::string> answers_;
  std::vector<std::string> received_;
  plat::Socket listener_ = plat::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SimTcp, OpensAcknowledgesAndAnswersStatusQueriesInOrder) {
  ScriptedDriver driver({kOpenReply, kTwpNumber, "", kStatusQuery, ""});
  ASSERT_TRUE(driver.listening());
  std::string out;
  const std::string address = "127.0.0.1:" + driver.port();
  ASSERT_EQ(Sim(Args({"--tcp", address.c_str(), "--open", "--ack", "--status-reply", "--json",
                      "--count", "5", "--interval", "10"}),
                &out),
            0);
  const std::vector<std::string> expected = {
      "0010 21 80 01 01 14 00 00 B5 FF FF",  // open request from the controller 0x80
      "0010 21 80 01 01 01 00 00 A0 FF FF",  // poll
      "0010 21 E2 01 01 61 00 00 A2 FF FF",  // the screen 0xE2 acknowledges its number
      "0010 21 80 01 01 01 00 00 A0 FF FF",  // poll
      "0018 21 E1 01 01 68 00 08 02 00 00 00 00 00 01 00 A3 FF FF",  // status reply of 0xE1
  };
  EXPECT_EQ(driver.Received(), expected);
  for (const char* line :
       {"{\"event\":\"packet\",\"command\":\"0x15\",\"kind\":\"open-reply\",\"address\":\"0x80\"",
        "{\"event\":\"packet\",\"command\":\"0x07\",\"kind\":\"twp-number\",\"address\":\"0xE2\"",
        "\"ticket\":\"B123\"",
        "{\"event\":\"screen\",\"address\":\"0xE2\",\"name\":\"TWP screen 2\",\"text\":\"B123 -> "
        "window 12\"}",
        "{\"event\":\"sent\",\"command\":\"0x61\",\"kind\":\"ack\",\"source\":\"0xE2\"",
        "{\"event\":\"packet\",\"command\":\"0x1A\",\"kind\":\"status-query\"",
        "{\"event\":\"end\",\"frames\":5,\"packets\":3}"})
    EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
}

TEST(SimTcp, SilentNeverAnswers) {
  ScriptedDriver driver({kOpenReply, kTwpNumber, kStatusQuery, ""});
  ASSERT_TRUE(driver.listening());
  std::string out;
  const std::string port = driver.port();  // the port alone means 127.0.0.1
  ASSERT_EQ(
      Sim(Args({"--tcp", port.c_str(), "--silent", "--count", "4", "--interval", "10"}), &out), 0);
  const std::vector<std::string> received = driver.Received();
  ASSERT_EQ(received.size(), 4u);
  for (const auto& r : received) EXPECT_EQ(r, "0010 21 80 01 01 01 00 00 A0 FF FF");
  // Text output: the packets decoded, the screen's display and the summary.
  EXPECT_TRUE(Has(out, "<- TWP number to TWP screen 2 (0xE2): B123, window 12")) << out;
  EXPECT_TRUE(Has(out, "screen 0xE2 (TWP screen 2) shows: B123 -> window 12")) << out;
  EXPECT_TRUE(Has(out, "sim: ended after 4 frames, 3 packets received")) << out;
}

TEST(SimTcp, NoDriverIsReportedOnceAndTheRunStaysBounded) {
  // A port that was just free: taken from the system, then given back, so nobody listens there.
  plat::SocketStartup();
  const plat::Socket probe = plat::TcpListen("127.0.0.1", 0, 1);
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::BoundPort(probe));
  plat::CloseSocket(probe);
  plat::SocketCleanup();
  std::string out;
  const auto start = Clock::now();
  ASSERT_EQ(
      Sim(Args({"--tcp", address.c_str(), "--json", "--count", "3", "--interval", "10"}), &out), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  const std::string error =
      "{\"event\":\"error\",\"message\":\"cannot connect to " + address + "\"}";
  ASSERT_TRUE(Has(out, error)) << out;
  EXPECT_EQ(out.find(error), out.rfind(error)) << "reported once: " << out;
  EXPECT_TRUE(Has(out, "{\"event\":\"end\",\"frames\":3,\"packets\":0}")) << out;
}

TEST(SimSerial, AnswersOnASerialLine) {
  testing_support::Pty pty;
  if (!testing_support::OpenPty(&pty)) GTEST_SKIP() << "no pseudo-terminals on this system";
  std::string out;
  // The simulator waits for an answer as long as its interval (at least 100 ms) and goes on as
  // soon as one came; the test answers each frame once it has read it, and the wider window
  // keeps a slow (sanitized, emulated) run from missing it.
  // Joined however the case ends (the simulator stops after its three frames), before the
  // line is closed.
  std::jthread sim([&] {
    Sim(Args({"--serial", pty.slave_path.c_str(), "--ack", "--json", "--count", "3", "--interval",
              "250"}),
        &out);
  });
  std::vector<std::string> frames;
  // Poll, then (after the open reply) poll, then (after the text) the screen's ack.
  const char* answers[] = {kOpenReply, kLineText, nullptr};
  for (const char* answer : answers) {
    frames.push_back(HexOf(testing_support::PtyRead(pty, 10, 3000)));
    if (answer) testing_support::PtyWrite(pty, Hex(answer));
  }
  sim.join();
  testing_support::ClosePty(&pty);
  EXPECT_EQ(frames, (std::vector<std::string>{"21 80 01 01 01 00 00 A0 FF FF",
                                              "21 80 01 01 01 00 00 A0 FF FF",
                                              "21 C1 01 01 61 00 00 81 FF FF"}));
  EXPECT_TRUE(Has(out,
                  "{\"event\":\"screen\",\"address\":\"0xC1\",\"name\":\"line screen 1\","
                  "\"text\":\"AB\"}"))
      << out;
}

// With --baud the simulator writes like a real line: a frame arrives over its transmission time
// (10 bytes at 300 baud: 333 ms), its first byte well before its last.
TEST(SimSerial, BaudPacesTheSimulatorsOwnWrites) {
  testing_support::Pty pty;
  if (!testing_support::OpenPty(&pty)) GTEST_SKIP() << "no pseudo-terminals on this system";
  std::string out;
  std::jthread sim([&] {
    Sim(Args({"--serial", pty.slave_path.c_str(), "--baud", "300", "--count", "1", "--interval",
              "100"}),
        &out);
  });
  const auto start = Clock::now();
  const auto first = testing_support::PtyRead(pty, 1, 3000);
  const auto first_at = Clock::now();
  auto rest = testing_support::PtyRead(pty, 9, 3000);
  const auto last_at = Clock::now();
  sim.join();
  testing_support::ClosePty(&pty);
  ASSERT_EQ(first.size(), 1u);
  rest.insert(rest.begin(), first.begin(), first.end());
  EXPECT_EQ(HexOf(rest), "21 80 01 01 01 00 00 A0 FF FF");
  EXPECT_GE(last_at - start, std::chrono::milliseconds(330));
  EXPECT_GE(last_at - first_at, std::chrono::milliseconds(200)) << "the frame came at once";
}

// --baud paces a byte line, and only a rate a line can have.
TEST(SimSerial, BaudWantsASerialLineAndARate) {
  struct Case {
    std::vector<std::string> args;
    int result;
  };
  const Case cases[] = {
      {{"--pty", "--baud", "38400"}, 0},
      {{"--serial", "COM3", "--baud", "9600"}, 0},
      {{"--baud", "38400"}, 2},
      {{"--pty", "--baud", "10"}, 2},
      {{"--pty", "--baud", "fast"}, 2},
  };
  for (const Case& c : cases) {
    SimOptions o;
    std::string error;
    EXPECT_EQ(ParseSimArgs(c.args, &o, &error), c.result) << c.args.back() << ": " << error;
    if (c.result == 0) {
      EXPECT_EQ(o.baud, static_cast<unsigned>(std::stoul(c.args.back())));
    }
  }
}

TEST(SimSerial, APtyNamesItsDeviceOnTheFirstLine) {
  std::string out, err;
  int code = Sim(Args({"--pty", "--count", "1", "--interval", "10"}), &out, &err);
#ifdef _WIN32
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(Has(err, "--pty needs a system with pseudo-terminals")) << err;
#else
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out.rfind("pty /dev/", 0), 0u) << out;
#endif
}

TEST(SimSerial, ADeviceThatCannotBeOpenedIsAClearError) {
#ifdef _WIN32
  const char* device = "COM199";
#else
  const char* device = "/nonexistent/ttyS9";
#endif
  std::string out, err;
  EXPECT_EQ(Sim(Args({"--serial", device, "--count", "1"}), &out, &err), 1);
  EXPECT_TRUE(Has(err, std::string("cannot open serial device ") + device)) << err;
}

// The whole road: the real library in this process serves port 2011 and the controller port
// 9002; the simulator connects from 127.0.0.1 and acknowledges; calls come back 0 and the
// screen shows the filled template.
TEST(SimWithDriver, CallsReachTheSimulatedScreen) {
  DriverFolder dir(OneScreenConfig(/*log_level=*/1, /*height=*/1));
  std::string error;
  ASSERT_TRUE(dir.Load(&error)) << error;
  DriverLibrary& driver = dir.driver();

  SimThread sim(Args({"--ack", "--status-reply", "--json", "--seconds", "30", "--interval", "50"}));
  const int shown = driver.ShowCallInfo(1, "A001", "3", "1", 0);
  const int status = driver.GetDeviceStatus(1, 0);
  std::ostringstream tool_out, tool_err;
  const int tool_code =
      DdtoolMain(Args({"call", "1", "A002", "3", "--lib", dir.lib().c_str()}), tool_out, tool_err);
  // Each call came back only once the driver had the simulator's acknowledgement or status
  // reply, and the simulator reports what it sent before it looks at the stop request: nothing
  // is left to wait for.
  sim.Stop();
  const std::string& out = sim.out();

  EXPECT_EQ(shown, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tool_code, kExitOk) << tool_err.str();
  EXPECT_EQ(tool_out.str(), "ShowCallInfo result 0: success\n");
  for (const char* line :
       {"{\"event\":\"screen\",\"address\":\"0xE1\",\"name\":\"TWP screen 1\",\"text\":\"请A001到 "
        "3号窗口\"}",
        "{\"event\":\"screen\",\"address\":\"0xE1\",\"name\":\"TWP screen 1\",\"text\":\"请A002到 "
        "3号窗口\"}",
        "{\"event\":\"sent\",\"command\":\"0x68\",\"kind\":\"status-reply\",\"source\":\"0xE1\""})
    EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
}

}  // namespace
}  // namespace ddtool
