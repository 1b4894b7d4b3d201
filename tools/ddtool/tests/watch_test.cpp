// `ddtool watch`: the state it keeps from the driver's log lines (links, frames, queues, calls
// and their outcomes, errors, what each log level gives), and a real run of the library with
// the simulator: a group that polls and then stops, one whose serial port is missing, a call
// answered and one that times out, read by --once --json, the table and the web page.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "log_view.h"
#include "platform/platform.h"
#include "site_config.h"
#include "test_support.h"
#include "tool_test_support.h"
#include "watch.h"

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share

// The JSON object of group `g` in a state: from its "group" key to the next group's.
std::string GroupJson(const std::string& json, int g) {
  const std::string key = "{\"group\":" + std::to_string(g) + ",";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t next = json.find("{\"group\":", at + key.size());
  return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The number after "key": in `json`; -1 for null or a missing key.
double NumberOf(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  const std::string rest = json.substr(at + key.size() + 3);
  if (rest.rfind("null", 0) == 0) return -1;
  return std::stod(rest);
}

// Two groups: 1 a network controller from 127.0.0.1 with TWP screen 1 (window 3), 2 a serial
// controller on a port that is not there with TWP screen 2 (window 5).
SiteConfig TwoGroups(int log_level) {
  SiteConfig c;
  c.loaded = true;
  c.log_level = log_level;
  c.groups[0] = {true, false, 0, "127.0.0.1"};
  c.groups[1] = {true, true, 200, ""};
  c.twp[0] = {true, 1, {3}};
  c.twp[1] = {true, 2, {5}};
  return c;
}

LogEntry Line(long long second, const std::string& text) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2024-03-05 07:%02lld:%02lld.000", second / 60, second % 60);
  LogEntry e;
  e.stamp = stamp;
  ParseStamp(e.stamp, &e.ms);
  e.text = text;
  return e;
}

long long At(long long second) { return Line(second, "").ms; }

// A day of the driver's lines and what the state says after them.
TEST(WatchState, LinksFramesQueuesCallsAndErrors) {
  WatchState s(TwoGroups(2));
  for (const LogEntry& e : {
           Line(0, "[DllMain]-------------动态库加载------------------"),
           Line(0, "[ServiceWirelessCom]打开串口[200]失败：-1"),
           Line(0, "[ServiceWirelessCom]第[2]组串口[200]连接中断，5秒后重试"),
           Line(1, "[ServiceWirelessCom]打开串口[200]失败：-2"),
           Line(1, "[ServiceWirelessSocket]网络无线服务启动..."),
           Line(2, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]"),
           Line(3, "[ShowCallInfo]iAddr=[9]，pNumber=[A001]，ppWinId=[3]，pStyle=[1]"),
           Line(3, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[1]"),
           Line(4, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]"),
           Line(4, "[ProcWirelessACK]第[1]组返回无线ACK，队列位置[0]，队列流水号[1]"),
           Line(4, "[PopupOperCommand]弹出设备操作队列，组号[1]，队列流水号[1]，队列长度[1]，"
                   "队列当前位置[0]，处理状态[0]"),
           Line(4, "[ShowCallInfo]接收综合屏[9]操作返回数据包：0013000000010"),
           Line(5, "[ShowCallInfo]iAddr=[1]，pNumber=[A002]，ppWinId=[3]，pStyle=[1]"),
           Line(5, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[2]"),
           Line(6, "[ShowCallInfo]iAddr=[2]，pNumber=[B001]，ppWinId=[5]，pStyle=[1]"),
           Line(6, "[PushOperCommand]设备操作命令进入第[2]组队列，队列长度[1]，队列流水号[2]"),
           Line(10, "[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[2]"),
           Line(10, "[PopupOperCommand]弹出设备操作队列，组号[1]，队列流水号[2]，队列长度[1]，"
                    "队列当前位置[0]，处理状态[2]"),
           Line(10, "[ShowCallInfo]接收综合屏[1]操作返回数据包：0013000000011"),
           Line(11, "[ShowCallInfo]iAddr=[1]，pNumber=[A003]，ppWinId=[7]，pStyle=[1]"),
           Line(11, "[ShowCallInfo]读取设备消息失败"),
       })
    s.Add(e);
  const std::string json = s.Json(At(20));
  const std::string one = GroupJson(json, 1);
  const std::string two = GroupJson(json, 2);
  // The network controller: started, two frames, the last 16 s ago, its queue empty again.
  EXPECT_TRUE(Has(one, "\"link\":\"network\",\"ip\":\"127.0.0.1\",\"state\":\"started\","
                       "\"connections\":2,\"last_frame_age_s\":16.0,\"last_delivery_age_s\":16.0,"
                       "\"queue\":0"))
      << one;
  // Three calls reached screen 1 (window 3 fans out to it; window 7 is nobody's, so screen 1
  // alone): answered, timed out (the time-out names serial 2, which group 1 pushed 5 s before
  // it and group 2 a second later), and one whose request got no reply.
  EXPECT_TRUE(Has(one, "\"calls\":{\"total\":3,\"answered\":1,\"failed\":1,\"timed_out\":1,"
                       "\"waiting\":0}"))
      << one;
  EXPECT_TRUE(Has(one, "\"last_calls\":[{\"screen\":1,\"ticket\":\"A003\",\"window\":\"7\","
                       "\"result\":null,\"outcome\":\"failed\",\"at\":\"2024-03-05 07:00:11.000\"}]"))
      << one;
  EXPECT_TRUE(Has(one, "\"last_error\":\"[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[2]\""))
      << one;
  // The serial controller: retrying after two failures to open (the second one does not end
  // it), no frame, its one call waiting, its queue holding it.
  EXPECT_TRUE(Has(two, "\"link\":\"serial\",\"port\":\"COM200\",\"state\":\"retrying\","
                       "\"connections\":null,\"last_frame_age_s\":null,\"last_delivery_age_s\":null,"
                       "\"queue\":1"))
      << two;
  EXPECT_TRUE(Has(two, "\"calls\":{\"total\":1,\"answered\":0,\"failed\":0,\"timed_out\":0,"
                       "\"waiting\":1}"))
      << two;
  EXPECT_TRUE(Has(two, "{\"screen\":2,\"ticket\":\"B001\",\"window\":\"5\",\"result\":null,"
                       "\"outcome\":\"waiting\""))
      << two;
  EXPECT_TRUE(Has(two, "\"last_error\":\"[ServiceWirelessCom]打开串口[200]失败：-2\"")) << two;
  EXPECT_TRUE(Has(json, "],\"last_error\":\"[ShowCallInfo]读取设备消息失败\"")) << json;

  // Ten minutes later the calls have left the window; the last calls stay.
  const std::string later = GroupJson(s.Json(At(5) + WatchState::kCallWindowMs + 1000), 1);
  EXPECT_TRUE(Has(later, "\"calls\":{\"total\":1,")) << later;
  EXPECT_TRUE(Has(later, "\"ticket\":\"A003\"")) << later;
}

// What each log level gives: the columns it cannot fill are null and say which level would.
TEST(WatchState, ColumnsTheLogLevelDoesNotGive) {
  const struct {
    int level;
    const char* json;    // in group 1's object
    const char* table;   // in the table
  } cases[] = {
      {0, "\"connections\":null,\"last_frame_age_s\":null,\"last_delivery_age_s\":null,\"queue\":null",
       "last frame: needs LogLevel 2   last delivery: needs LogLevel 1   queue: needs LogLevel 1"},
      {1, "\"connections\":null,\"last_frame_age_s\":null,\"last_delivery_age_s\":2.0,\"queue\":0",
       "last frame: needs LogLevel 2   last delivery: 2.0 s ago   queue: 0"},
      {2, "\"connections\":1,\"last_frame_age_s\":2.0,\"last_delivery_age_s\":2.0,\"queue\":0",
       "last frame: 2.0 s ago   last delivery: 2.0 s ago   queue: 0"},
  };
  for (const auto& c : cases) {
    // The configuration says 2, but the driver now running read another level (its loader's
    // line says which); the lines before its load are of an earlier run at level 2.
    WatchState s(TwoGroups(2));
    s.Add(Line(1, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]"));
    s.Add(Line(1, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[1]"));
    s.Add(Line(1, "[ProcWirelessACK]第[1]组返回无线ACK，队列位置[0]，队列流水号[1]"));
    s.Add(Line(2, "[DllMain]-------------动态库加载------------------"));
    s.Add(Line(2, "[InitializeData]日志级别:[" + std::to_string(c.level) + "],日志保留天数:[30]"));
    EXPECT_TRUE(Has(GroupJson(s.Json(At(3)), 1), c.json)) << c.level << "\n" << s.Json(At(3));
    EXPECT_TRUE(Has(s.Table(At(3)), c.table)) << c.level << "\n" << s.Table(At(3));
  }
}

TEST(WatchState, LinkStatesOfBothKinds) {
  const struct {
    std::vector<std::string> lines;
    int group;
    const char* state;
  } cases[] = {
      {{"[ServiceWirelessCom]第[2]组无线服务启动，串口[200]"}, 2, "\"state\":\"started\""},
      {{"[ServiceWirelessCom]打开串口[200]失败：-1"}, 2, "\"state\":\"ended\""},  // no retry
      {{"[ServiceWirelessCom]第[2]组无线服务启动，串口[200]",
        "[ServiceWirelessCom]第[2]组串口[200]连接中断，5秒后重试"},
       2, "\"state\":\"retrying\""},
      {{"[ServiceWirelessCom]第[2]组串口[200]连接中断，5秒后重试",
        "[ServiceWirelessCom]第[2]组无线服务启动，串口[200]"},
       2, "\"state\":\"started\""},
      {{"[ServiceWirelessSocket]网络无线服务启动..."}, 1, "\"state\":\"started\""},
      {{"[ServiceWirelessSocket]获取网络无线服务端口失败"}, 1, "\"state\":\"ended\""},
      {{"[ServiceWirelessSocket]网络无线服务启动...", "[DllMain]-------------动态库加载------------------"},
       1, "\"state\":\"loading\""},
      {{"[ServiceDevice]启动设备操作请求端口2011失败"}, 1,
       "\"state\":\"not started: another process serves port 2011\""},
      {{}, 1, "\"state\":null"},
  };
  for (const auto& c : cases) {
    WatchState s(TwoGroups(2));
    for (const auto& l : c.lines) s.Add(Line(1, l));
    const std::string g = GroupJson(s.Json(At(2)), c.group);
    EXPECT_TRUE(Has(g, c.state)) << (c.lines.empty() ? "" : c.lines.back()) << "\n" << g;
  }
}

TEST(Watch, Arguments) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"watch", "--web", "70000"}, {"watch", "--seconds"}, {"watch", "--once", "--web"},
           {"watch", "a", "b"}, {"watch", "--tail"}}) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, kExitUsage) << args.back();
    EXPECT_TRUE(Has(r.err, "usage: ddtool watch")) << r.err;
  }
  ToolRun help = Tool({"watch", "--help"});
  for (const char* option : {"--once", "--json", "--web [PORT]", "--seconds N", "--lib PATH", "4 the folder"})
    EXPECT_TRUE(Has(help.out, option)) << option;
  testing_support::TempDir dir;
  ToolRun missing = Tool({"watch", dir.file("nowhere"), "--once"});
  EXPECT_EQ(missing.code, kExitNoLogFolder);
  EXPECT_TRUE(Has(missing.err, "does not exist")) << missing.err;
}

// An output another thread may read while the tool writes it.
class SharedOutput : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c == EOF) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

std::string HttpGet(uint16_t port, const std::string& path) {
  plat::SocketStartup();
  std::string reply;
  plat::Socket s = plat::TcpConnect("127.0.0.1", port);
  if (s != plat::kInvalidSocket) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    plat::SendAll(s, reinterpret_cast<const uint8_t*>(request.data()), request.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (plat::WaitReadable(s, 100) != 1) continue;
      uint8_t buf[4096];
      const int n = plat::Recv(s, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    plat::CloseSocket(s);
  }
  plat::SocketCleanup();
  return reply;
}

// The real library serves a network controller (the simulator, polling and acknowledging)
// and a serial one whose port is not there; the first call is answered, the simulator stops,
// the second call times out. watch reads the library's Log folder at each step.
TEST(WatchOfTheDriver, APollingGroupThatStopsAndAMissingSerialPort) {
  const std::string ini =
      "[Log]\r\nLogLevel=2\r\n"
      "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=1\r\n"
      "[Wireless2]\r\nEnabled=1\r\nConnectType=1\r\nComPort=200\r\nReconnectSeconds=1\r\n"
      "HasWirelessACK=1\r\n"
      "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nWidth=8\r\nHeight=1\r\n"
      "ShowTicketStyle=2\r\nShowWindows=3\r\n"
      "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nWidth=8\r\nHeight=1\r\n"
      "ShowTicketStyle=2\r\nShowWindows=5\r\n";
  DriverFolder dir(ini);
  std::string error;
  ASSERT_TRUE(dir.Load(&error)) << error;
  DriverLibrary& driver = dir.driver();
  const std::string folder = dir.file("");

  SimThread sim({"--ack", "--seconds", "30", "--interval", "50"});
  ASSERT_EQ(driver.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ToolRun polling = Tool({"watch", folder, "--once", "--json"});
  ASSERT_EQ(polling.code, 0) << polling.err;
  const std::string a1 = GroupJson(polling.out, 1), a2 = GroupJson(polling.out, 2);
  EXPECT_TRUE(Has(a1, "\"link\":\"network\",\"ip\":\"127.0.0.1\",\"state\":\"started\"")) << a1;
  EXPECT_GT(NumberOf(a1, "connections"), 2) << a1;
  const double age_polling = NumberOf(a1, "last_frame_age_s");
  EXPECT_GE(age_polling, 0) << a1;
  EXPECT_LT(age_polling, 2) << a1;
  EXPECT_TRUE(Has(a1, "\"queue\":0")) << a1;
  EXPECT_TRUE(Has(a1, "\"calls\":{\"total\":1,\"answered\":1,\"failed\":0,\"timed_out\":0")) << a1;
  EXPECT_TRUE(Has(a1, "{\"screen\":1,\"ticket\":\"A001\",\"window\":\"3\",\"result\":0,"
                      "\"outcome\":\"answered\""))
      << a1;
  EXPECT_TRUE(Has(a2, "\"link\":\"serial\",\"port\":\"COM200\",\"state\":\"retrying\"")) << a2;
  EXPECT_TRUE(Has(a2, "\"last_frame_age_s\":null")) << a2;
  EXPECT_TRUE(Has(a2, "\"last_error\":\"[ServiceWirelessCom]")) << a2;

  sim.Stop();
  // Nobody polls group 1 now: the call waits its 5 seconds and fails.
  ASSERT_EQ(driver.ShowCallInfo(1, "A002", "3", "1", 0), 402004);
  ToolRun stopped = Tool({"watch", folder, "--once", "--json"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  const std::string b1 = GroupJson(stopped.out, 1);
  EXPECT_GT(NumberOf(b1, "last_frame_age_s"), age_polling + 4) << b1;
  EXPECT_TRUE(Has(b1, "\"calls\":{\"total\":2,\"answered\":1,\"failed\":0,\"timed_out\":1")) << b1;
  EXPECT_TRUE(Has(b1, "{\"screen\":1,\"ticket\":\"A002\",\"window\":\"3\",\"result\":402004,"
                      "\"outcome\":\"timed out\""))
      << b1;
  EXPECT_TRUE(Has(b1, "\"last_error\":\"[Proc_OperateDevice_Socket]设备操作执行超时")) << b1;

  ToolRun table = Tool({"watch", folder, "--once"});
  ASSERT_EQ(table.code, 0) << table.err;
  for (const char* part : {"group 1  network 127.0.0.1  started, ", "group 2  serial COM200  retrying",
                           "calls in 10 min: 2, answered 1, failed 0, timed out 1",
                           "screen 1: A002 to window 3, timed out (402004) at "})
    EXPECT_TRUE(Has(table.out, part)) << part << "\n" << table.out;

  // The same state as a page and as JSON on loopback, while watch follows the log.
  ResetStopRequest();
  SharedOutput shared;
  std::ostream out(&shared);
  std::ostringstream err;
  auto run = std::async(std::launch::async, [&] {
    return DdtoolMain({"watch", folder, "--web", "--seconds", "20"}, out, err);
  });
  uint16_t port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    const std::string o = shared.text();
    const size_t at = o.find("web http://127.0.0.1:");
    if (at != std::string::npos && o.find("/\n", at) != std::string::npos)
      port = static_cast<uint16_t>(std::stoi(o.substr(at + 21)));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << shared.text() << err.str();
  const std::string page = HttpGet(port, "/");
  const std::string state = HttpGet(port, "/state.json");
  RequestStop();
  EXPECT_EQ(run.get(), 0) << err.str();
  ResetStopRequest();
  EXPECT_TRUE(Has(page, "HTTP/1.1 200")) << page;
  EXPECT_TRUE(Has(page, "fetch('state.json'")) << page;
  EXPECT_TRUE(Has(state, "HTTP/1.1 200")) << state;
  EXPECT_TRUE(Has(GroupJson(state, 1), "\"timed_out\":1")) << GroupJson(state, 1);
}

}  // namespace
}  // namespace ddtool
