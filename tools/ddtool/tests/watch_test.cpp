// `ddtool watch`: the state it keeps from the driver's log lines (links, frames, queues, calls
// and their outcomes, errors, what each log level gives), and a real run of the library with
// the simulator: a group that polls and then stops, one whose serial port is missing, a call
// answered and one that times out, read by --once --json, the table and the web page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "log_fixtures.h"
#include "log_view.h"
#include "metrics.h"
#include "platform/platform.h"
#include "site_config.h"
#include "test_support.h"
#include "tool_test_support.h"
#include "watch.h"
#include "web_server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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
  char stamp[64];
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

// A file is not quite in stamp order (a line's stamp is taken before its writer's turn at the
// file): a load line that comes after the link's start, with an older stamp, does not undo
// that start.
TEST(WatchState, AnOlderLoadLineDoesNotUndoALaterStart) {
  WatchState s(TwoGroups(2));
  s.Add(Line(2, "[ServiceWirelessSocket]网络无线服务启动..."));
  s.Add(Line(2, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[1]"));
  s.Add(Line(1, "[DllMain]-------------动态库加载------------------"));
  EXPECT_TRUE(Has(GroupJson(s.Json(At(3)), 1), "\"state\":\"started\"")) << s.Json(At(3));
  EXPECT_TRUE(Has(GroupJson(s.Json(At(3)), 1), "\"queue\":1")) << s.Json(At(3));
  s.Add(Line(4, "[DllMain]-------------动态库加载------------------"));
  EXPECT_TRUE(Has(GroupJson(s.Json(At(5)), 1), "\"state\":\"loading\"")) << s.Json(At(5));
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

// The samples of one family in an exposition, in their order: "name{labels} value" lines.
std::vector<std::string> Samples(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(name + "{", 0) == 0 || l.rfind(name + " ", 0) == 0) out.push_back(l);
  return out;
}

ReadHealth Readable() { return ReadHealth{{}, 1700000000.5}; }

// A day of two groups as metrics: the calls by group and result with their durations, the
// links, the ages, the queue, coalesced deliveries; counters go on through the application's
// restart, while its links and queues start anew.
TEST(WatchMetrics, CallsLinksAgesQueuesAndCoalescedDeliveries) {
  WatchState s(TwoGroups(2));
  for (const LogEntry& e : {
           Line(0, "[DllMain]-------------动态库加载------------------"),
           Line(0, "[InitializeData]日志级别:[2],日志保留天数:[30]"),
           Line(0, "[ServiceWirelessSocket]网络无线服务启动..."),
           Line(0, "[ServiceWirelessCom]第[2]组无线服务启动，串口[200]"),
           Line(1, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]"),
           Line(2, "[ShowCallInfo]iAddr=[1]，pNumber=[A001]，ppWinId=[3]，pStyle=[1]"),
           Line(2, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[1]"),
           Line(3, "[ProcWirelessACK]第[1]组返回无线ACK，队列位置[0]，队列流水号[1]"),
           Line(3, "[ShowCallInfo]接收综合屏[1]操作返回数据包：0013000000010"),  // 1 s
           Line(4, "[ShowCallInfo]iAddr=[2]，pNumber=[B001]，ppWinId=[5]，pStyle=[1]"),
           Line(4, "[ServiceWirelessCom]第[2]组串口[200]发送未完成，开始丢弃应答"),
           Line(4, "[ServiceWirelessCom]第[2]组串口[200]发送未完成，丢弃本次应答"),
           Line(4, "[ServiceWirelessCom]第[2]组串口[200]发送未完成，丢弃本次应答"),
           Line(4, "[ServiceWirelessCom]第[2]组串口[200]发送恢复，共丢弃[2]次应答"),
           Line(9, "[ShowCallInfo]接收综合屏[2]操作返回数据包：0013000000011"),  // 5 s: timed out
           // Refused by the export (402006) though window 3 is screen 1's: it reached no group.
           Line(10, "[ShowCallInfo]iAddr=[13]，pNumber=[C001]，ppWinId=[3]，pStyle=[1]"),
           Line(10, "[ShowCallInfo]综合屏地址[13]不能大于12"),
           // The application starts again: its links and queues anew, the counters go on.
           Line(20, "[DllMain]-------------动态库加载------------------"),
           Line(20, "[InitializeData]日志级别:[2],日志保留天数:[30]"),
           Line(21, "[ShowCallInfo]iAddr=[1]，pNumber=[A002]，ppWinId=[3]，pStyle=[1]"),
           Line(21, "[ShowCallInfo]接收综合屏[1]操作返回数据包：0013000000011"),  // at once: failed
       })
    s.Add(e);
  const std::string m = s.Metrics(At(30), Readable());
  EXPECT_EQ(Samples(m, "devicedriver_calls_total"),
            (std::vector<std::string>{
                "devicedriver_calls_total{group=\"1\",result=\"answered\"} 1",
                "devicedriver_calls_total{group=\"1\",result=\"failed\"} 1",
                "devicedriver_calls_total{group=\"1\",result=\"timed_out\"} 0",
                "devicedriver_calls_total{group=\"2\",result=\"answered\"} 0",
                "devicedriver_calls_total{group=\"2\",result=\"failed\"} 0",
                "devicedriver_calls_total{group=\"2\",result=\"timed_out\"} 1",
                "devicedriver_calls_total{group=\"none\",result=\"answered\"} 0",
                "devicedriver_calls_total{group=\"none\",result=\"failed\"} 1",
                "devicedriver_calls_total{group=\"none\",result=\"timed_out\"} 0"}))
      << m;
  for (const char* sample : {
           // Group 1: one call of 1 s and one answered at once; group 2: one of 5 s.
           "devicedriver_call_duration_seconds_bucket{group=\"1\",le=\"0.01\"} 1\n",
           "devicedriver_call_duration_seconds_bucket{group=\"1\",le=\"0.5\"} 1\n",
           "devicedriver_call_duration_seconds_bucket{group=\"1\",le=\"1\"} 2\n",
           "devicedriver_call_duration_seconds_bucket{group=\"1\",le=\"+Inf\"} 2\n",
           "devicedriver_call_duration_seconds_sum{group=\"1\"} 1\n",
           "devicedriver_call_duration_seconds_count{group=\"1\"} 2\n",
           "devicedriver_call_duration_seconds_bucket{group=\"2\",le=\"2.5\"} 0\n",
           "devicedriver_call_duration_seconds_bucket{group=\"2\",le=\"5\"} 1\n",
           "devicedriver_call_duration_seconds_sum{group=\"2\"} 5\n",
           "devicedriver_group_info{group=\"1\",kind=\"network\",address=\"127.0.0.1\"} 1\n",
           "devicedriver_group_info{group=\"2\",kind=\"serial\",address=\"COM200\"} 1\n",
           // After the restart both links are loading again.
           "devicedriver_link_state{group=\"1\",kind=\"network\",state=\"loading\"} 1\n",
           "devicedriver_link_state{group=\"1\",kind=\"network\",state=\"started\"} 0\n",
           "devicedriver_link_state{group=\"2\",kind=\"serial\",state=\"loading\"} 1\n",
           "devicedriver_last_frame_age_seconds{group=\"1\",kind=\"network\"} 29\n",
           "devicedriver_last_delivery_age_seconds{group=\"1\",kind=\"network\"} 27\n",
           "devicedriver_queue_length{group=\"1\",kind=\"network\"} 0\n",
           "devicedriver_controller_frames_total{group=\"1\",kind=\"network\"} 1\n",
           // Two coalesced deliveries: the run's first and last lines are no deliveries.
           "devicedriver_coalesced_deliveries_total{group=\"2\",kind=\"serial\"} 2\n",
           "devicedriver_log_level 2\n",
           "devicedriver_log_readable 1\n",
           "devicedriver_application_starts_total 2\n",
           "devicedriver_watch_start_time_seconds 1700000000.5\n",
           "# TYPE devicedriver_calls_total counter\n",
           "# TYPE devicedriver_call_duration_seconds histogram\n"})
    EXPECT_TRUE(Has(m, sample)) << sample << m;
  // A network controller's line never coalesces; group 2 has sent no frame.
  EXPECT_FALSE(Has(m, "devicedriver_coalesced_deliveries_total{group=\"1\"")) << m;
  EXPECT_TRUE(Samples(m, "devicedriver_read_error").empty()) << m;
  EXPECT_EQ(Samples(m, "devicedriver_last_frame_age_seconds").size(), 1u) << m;
  EXPECT_TRUE(Has(m, "devicedriver_build_info{version=\"" DD_VERSION "\",os=\"")) << m;
}

// A figure the log level in force cannot give is absent, not zero, and its HELP names the
// level that gives it; without a configuration no group is known, and calls count as
// "unknown".
TEST(WatchMetrics, FiguresTheLogLevelDoesNotGiveAreAbsent) {
  const struct {
    int level;
    std::vector<const char*> present, absent;
  } cases[] = {
      {0, {}, {"devicedriver_last_frame_age_seconds{", "devicedriver_last_delivery_age_seconds{",
               "devicedriver_queue_length{", "devicedriver_controller_frames_total{",
               "devicedriver_coalesced_deliveries_total{"}},
      {1, {"devicedriver_last_delivery_age_seconds{", "devicedriver_queue_length{"},
       {"devicedriver_last_frame_age_seconds{", "devicedriver_controller_frames_total{",
        "devicedriver_coalesced_deliveries_total{"}},
      {2, {"devicedriver_last_frame_age_seconds{", "devicedriver_last_delivery_age_seconds{",
           "devicedriver_queue_length{", "devicedriver_controller_frames_total{",
           "devicedriver_coalesced_deliveries_total{"}, {}},
  };
  for (const auto& c : cases) {
    WatchState s(TwoGroups(2));
    s.Add(Line(1, "[DllMain]-------------动态库加载------------------"));
    s.Add(Line(1, "[InitializeData]日志级别:[" + std::to_string(c.level) + "],日志保留天数:[30]"));
    s.Add(Line(1, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[2]"));
    s.Add(Line(1, "[PushOperCommand]设备操作命令进入第[2]组队列，队列长度[1]，队列流水号[1]"));
    s.Add(Line(1, "[ProcWirelessACK]第[2]组返回无线ACK，队列位置[0]，队列流水号[1]"));
    const std::string m = s.Metrics(At(3), Readable());
    for (const char* p : c.present) EXPECT_TRUE(Has(m, p)) << c.level << " " << p << "\n" << m;
    for (const char* a : c.absent) EXPECT_FALSE(Has(m, a)) << c.level << " " << a << "\n" << m;
    EXPECT_TRUE(Has(m, "devicedriver_log_level " + std::to_string(c.level) + "\n")) << m;
  }
  const std::string helps = WatchState(TwoGroups(0)).Metrics(At(3), Readable());
  for (const char* help : {
           "# HELP devicedriver_last_frame_age_seconds Seconds since the group's controller last "
           "sent a frame. Needs LogLevel 2: absent below it",
           "# HELP devicedriver_last_delivery_age_seconds Seconds since a packet was last "
           "delivered to the group's controller or answered by it. Needs LogLevel 1",
           "# HELP devicedriver_queue_length The entries in the group's queue (at most 200), as "
           "its last queue line says. Needs LogLevel 1",
           "Needs LogLevel 2: absent below it. Counted from the start of today's log as ddtool "
           "watch read it; starts again when ddtool watch restarts"})
    EXPECT_TRUE(Has(helps, help)) << help << "\n" << helps;

  SiteConfig none;  // no configuration could be read
  WatchState s(none);
  s.Add(Line(1, "[ShowCallInfo]iAddr=[1]，pNumber=[A001]，ppWinId=[3]，pStyle=[1]"));
  s.Add(Line(2, "[ShowCallInfo]接收综合屏[1]操作返回数据包：0013000000010"));
  ReadHealth h = Readable();
  h.problems = {ReadProblem::kNoConfiguration};
  const std::string m = s.Metrics(At(3), h);
  EXPECT_TRUE(Has(m, "devicedriver_calls_total{group=\"unknown\",result=\"answered\"} 1\n")) << m;
  EXPECT_TRUE(Has(m, "devicedriver_read_error{reason=\"no_configuration\"} 1\n")) << m;
  EXPECT_TRUE(Has(m, "devicedriver_log_readable 1\n")) << m;
  EXPECT_FALSE(Has(m, "\ndevicedriver_log_level ")) << "the level is not known: " << m;
  EXPECT_FALSE(Has(m, "devicedriver_group_info{")) << m;
}

// Lines the tool cannot read whole are not read: a torn last line would give the queue length
// "1" of "12", text before the first stamp has no time (the poll before the first stamp gives
// no frame), and a foreign line inside a message is not the driver's. While the log cannot be read, nothing read from it is given.
TEST(WatchMetrics, TornForeignAndUnreadableInputGiveNoFigure) {
  WatchState s(TwoGroups(2));
  LogEntry before;
  before.text = "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]";  // no stamp
  s.Add(before);
  s.Add(Line(1, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[3]，队列流水号[1]"));
  LogEntry foreign = Line(2, "[ServiceDevice]设备操作服务启动...");
  foreign.text += "\n[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[150]，队列流水号[7]";
  s.Add(foreign);
  // A poll with a foreign line after it that speaks of an ACK: no delivery.
  LogEntry poll = Line(2, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]");
  poll.text += "\nsomeone's note: ACK";
  s.Add(poll);
  LogEntry torn = Line(3, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1");
  torn.torn = true;
  s.Add(torn);
  const std::string m = s.Metrics(At(4), Readable());
  EXPECT_TRUE(Has(m, "devicedriver_queue_length{group=\"1\",kind=\"network\"} 3\n")) << m;
  EXPECT_TRUE(Has(m, "devicedriver_last_frame_age_seconds{group=\"1\",kind=\"network\"} 2\n")) << m;
  EXPECT_FALSE(Has(m, "devicedriver_last_delivery_age_seconds{")) << m;
  EXPECT_TRUE(Has(m, "devicedriver_log_entries_skipped_total{reason=\"torn\"} 1\n")) << m;
  EXPECT_TRUE(Has(m, "devicedriver_log_entries_skipped_total{reason=\"unstamped\"} 1\n")) << m;

  for (ReadProblem p : {ReadProblem::kNoLogFolder, ReadProblem::kFolderUnreadable,
                        ReadProblem::kDayFileUnreadable, ReadProblem::kDayFileNotRegular}) {
    ReadHealth h = Readable();
    h.problems = {p};
    const std::string bad = s.Metrics(At(4), h);
    EXPECT_TRUE(Has(bad, "devicedriver_log_readable 0\n")) << bad;
    EXPECT_TRUE(Has(bad, std::string("devicedriver_read_error{reason=\"") + ReadProblemName(p) +
                             "\"} 1\n"))
        << bad;
    for (const char* gone : {"devicedriver_queue_length{", "devicedriver_calls_total{",
                             "\ndevicedriver_log_level "})
      EXPECT_FALSE(Has(bad, gone)) << ReadProblemName(p) << " " << gone << "\n" << bad;
    EXPECT_TRUE(Has(bad, "devicedriver_build_info{")) << bad;
  }
}

// What the text format requires of every exposition: each family's HELP and TYPE once, before
// all of its samples, which stay together; every sample line a name, labels and a number.
TEST(WatchMetrics, EachFamilyComesWholeAfterItsTypeLine) {
  WatchState s(TwoGroups(2));
  s.Add(Line(1, "[ServiceWirelessSocket]网络无线服务启动..."));
  s.Add(Line(1, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]"));
  std::istringstream in(s.Metrics(At(2), Readable()));
  std::vector<std::string> families;
  std::string family, type;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("# HELP ", 0) == 0) continue;
    if (l.rfind("# TYPE ", 0) == 0) {
      family = l.substr(7, l.find(' ', 7) - 7);
      type = l.substr(l.rfind(' ') + 1);
      EXPECT_EQ(std::count(families.begin(), families.end(), family), 0) << "twice: " << family;
      families.push_back(family);
      continue;
    }
    const std::string name = l.substr(0, l.find_first_of("{ "));
    std::string base = name;
    if (type == "histogram")
      for (const char* suffix : {"_bucket", "_sum", "_count"})
        if (base.size() > family.size() && base == family + suffix) base = family;
    EXPECT_EQ(base, family) << "a sample away from its family: " << l;
    if (type == "counter") {
      EXPECT_EQ(name.substr(name.size() - 6), "_total") << l;
    }
    const std::string value = l.substr(l.rfind(' ') + 1);
    EXPECT_NO_THROW((void)std::stod(value)) << l;
  }
  EXPECT_GT(families.size(), 10u);
}

TEST(Watch, Arguments) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"watch", "--web", "70000"}, {"watch", "--seconds"}, {"watch", "--once", "--web"},
           {"watch", "a", "b"}, {"watch", "--tail"}, {"watch", "--metrics", "0"},
           {"watch", "--once", "--metrics"}, {"watch", "--textfile"}, {"watch", "--interval", "0"}}) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, kExitUsage) << args.back();
    EXPECT_TRUE(Has(r.err, "usage: ddtool watch")) << r.err;
  }
  ToolRun help = Tool({"watch", "--help"});
  for (const char* option : {"--once", "--json", "--web [PORT]", "--seconds N", "--lib PATH", "4 the folder",
                             "--metrics [PORT]", "--textfile PATH", "--interval N",
                             "7 the textfile cannot be written"})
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

// ---- the textfile and the metrics server, as the tool runs them -------------------------------

// An installation's folder with a configuration of group 1 (network, TWP screen 1 for window 3)
// at LogLevel 2 and the Log folder beside it, for today's day files.
class MetricsFolder {
 public:
  MetricsFolder() {
    testing_support::WriteFileBytes(
        dir_.file("DeviceDriverConf.ini"),
        "[Log]\r\nLogLevel=2\r\n[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n"
        "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n");
    std::filesystem::create_directory(log());
  }
  std::string log() const { return dir_.file("Log"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string DayFile(const std::string& kind, const std::string& date) const {
    return log() + "/" + kind + "." + date + ".txt";
  }
  // Appends the lines (UTF-8, without stamps) to a day file, stamped `date` 07:00:SS.
  void Append(const std::string& kind, const std::string& date,
              const std::vector<std::pair<int, std::string>>& lines) const {
    std::string bytes = testing_support::ReadFileBytes(DayFile(kind, date));
    for (const auto& [second, text] : lines) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "[%s 07:00:%02d.000]", date.c_str(), second % 60);
      bytes += tool_tests::Gbk(stamp + text) + "\r\n";
    }
    testing_support::WriteFileBytes(DayFile(kind, date), bytes);
  }
  // A call answered at once.
  void Call(const std::string& date, int second, const char* ticket) const {
    Append("TWP", date,
           {{second, std::string("[ShowCallInfo]iAddr=[1]，pNumber=[") + ticket +
                         "]，ppWinId=[3]，pStyle=[1]"},
            {second, "[ShowCallInfo]接收综合屏[1]操作返回数据包：0013000000010"}});
  }

 private:
  testing_support::TempDir dir_;
};

std::string Answered(int n) {
  return "devicedriver_calls_total{group=\"1\",result=\"answered\"} " + std::to_string(n) + "\n";
}

// Bounded wait on a condition.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The files of a folder, to see that no half-written file is left beside the textfile.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// --once writes the textfile and prints nothing; a second run replaces it (on Windows through
// the rename that replaces an existing file), and nothing else is left in its folder.
TEST(WatchTextfile, WrittenOnceAndReplacedWhole) {
  MetricsFolder f;
  const std::string today = TodayUtc8();
  f.Call(today, 1, "A001");
  const std::string prom = f.file("out/devicedriver.prom");
  std::filesystem::create_directory(f.file("out"));
  ToolRun first = Tool({"watch", f.log(), "--once", "--textfile", prom});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  const std::string one = testing_support::ReadFileBytes(prom);
  EXPECT_TRUE(Has(one, Answered(1))) << one;
  EXPECT_TRUE(Has(one, "devicedriver_log_readable 1\n")) << one;
  f.Call(today, 2, "A002");
  ToolRun second = Tool({"watch", f.log(), "--once", "--textfile", prom, "--json"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(Has(second.out, "\"ticket\":\"A002\"")) << "--json still prints: " << second.out;
  const std::string two = testing_support::ReadFileBytes(prom);
  EXPECT_TRUE(Has(two, Answered(2))) << two;
  EXPECT_EQ(Names(f.file("out")), std::vector<std::string>{"devicedriver.prom"});
}

#ifdef _WIN32
// A collector that has the old file open without delete sharing makes the replacing rename fail
// for that moment (Windows' documented rule): the write tries again and succeeds once it is
// closed; held for good, it fails with the system's reason.
TEST(WatchTextfile, AReaderHoldingTheOldFileDelaysTheReplacement) {
  MetricsFolder f;
  f.Call(TodayUtc8(), 1, "A001");
  const std::string prom = f.file("devicedriver.prom");
  testing_support::WriteFileBytes(prom, "old\n");
  HANDLE held = CreateFileA(prom.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  ToolRun r = Tool({"watch", f.log(), "--once", "--textfile", prom});
  release.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(testing_support::ReadFileBytes(prom), Answered(1)));

  held = CreateFileA(prom.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ToolRun stuck = Tool({"watch", f.log(), "--once", "--textfile", prom});
  CloseHandle(held);
  EXPECT_EQ(stuck.code, kExitTextfile);
  EXPECT_TRUE(Has(stuck.err, "ddtool watch: cannot replace " + prom + ": ")) << stuck.err;
  EXPECT_TRUE(Has(testing_support::ReadFileBytes(prom), Answered(1))) << "the old file stays";
}
#endif

// Following, the textfile is written every --interval; its counters go on when the next day's
// files begin (the state is kept), and a path that cannot be written is said once and ends the
// run with its own exit code.
TEST(WatchTextfile, CountersGoOnIntoTheNextDaysFile) {
  MetricsFolder f;
  const std::string today = TodayUtc8();
  const std::string tomorrow = NextDate(today);
  f.Call(today, 1, "A001");
  const std::string prom = f.file("devicedriver.prom");
  ResetStopRequest();
  std::ostringstream out, err;
  auto run = std::async(std::launch::async, [&] {
    return DdtoolMain({"watch", f.log(), "--textfile", prom, "--interval", "0.2", "--seconds", "30"},
                      out, err);
  });
  EXPECT_TRUE(WaitFor([&] { return Has(testing_support::ReadFileBytes(prom), Answered(1)); }))
      << testing_support::ReadFileBytes(prom);
  f.Call(tomorrow, 1, "B001");
  EXPECT_TRUE(WaitFor([&] { return Has(testing_support::ReadFileBytes(prom), Answered(2)); }))
      << testing_support::ReadFileBytes(prom);
  RequestStop();
  EXPECT_EQ(run.get(), 0) << err.str();
  ResetStopRequest();
  EXPECT_EQ(out.str(), "") << "no table beside the textfile";
}

// Bad input to the exporter: each a clear message and its exit code, and a textfile that says
// why rather than figures it could not read.
TEST(WatchTextfile, BadInputGivesAMessageAnExitCodeAndNoFigure) {
  MetricsFolder f;
  const std::string today = TodayUtc8();
  f.Call(today, 1, "A001");
  const std::string prom = f.file("devicedriver.prom");
  {
    // No Log folder: the file still says so, for a collector would go on with the old one.
    ToolRun r = Tool({"watch", f.file("nowhere"), "--once", "--textfile", prom});
    EXPECT_EQ(r.code, kExitNoLogFolder);
    EXPECT_TRUE(Has(r.err, "does not exist")) << r.err;
    const std::string m = testing_support::ReadFileBytes(prom);
    EXPECT_TRUE(Has(m, "devicedriver_read_error{reason=\"no_log_folder\"} 1\n")) << m;
    EXPECT_TRUE(Has(m, "devicedriver_log_readable 0\n")) << m;
    EXPECT_FALSE(Has(m, "devicedriver_calls_total{")) << m;
  }
  {
    // A path in a folder that is not there.
    const std::string bad = f.file("no/such/folder/devicedriver.prom");
    ToolRun r = Tool({"watch", f.log(), "--once", "--textfile", bad});
    EXPECT_EQ(r.code, kExitTextfile);
    EXPECT_TRUE(Has(r.err, "ddtool watch: cannot write " + bad + ": No such file or directory"))
        << r.err;
  }
  {
    // A folder where the file should be: the rename cannot replace it.
    std::filesystem::create_directory(f.file("taken.prom"));
    ToolRun r = Tool({"watch", f.log(), "--once", "--textfile", f.file("taken.prom")});
    EXPECT_EQ(r.code, kExitTextfile);
    EXPECT_TRUE(Has(r.err, "ddtool watch: cannot replace " + f.file("taken.prom") + ": ")) << r.err;
    const std::vector<std::string> names = Names(f.file(""));
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return Has(n, ".tmp"); }),
              0)
        << "the file written beside it is removed";
  }
  {
    // Today's PDJ file is a folder: said, exit code 6, and the figures withheld.
    std::filesystem::create_directory(f.DayFile("PDJ", today));
    ToolRun r = Tool({"watch", f.log(), "--once", "--textfile", prom});
    EXPECT_EQ(r.code, kExitNotRegular) << r.err;
    EXPECT_TRUE(Has(r.err, "not a log file")) << r.err;
    const std::string m = testing_support::ReadFileBytes(prom);
    EXPECT_TRUE(Has(m, "devicedriver_read_error{reason=\"day_file_not_regular\"} 1\n")) << m;
    EXPECT_FALSE(Has(m, "devicedriver_calls_total{")) << m;
    std::filesystem::remove(f.DayFile("PDJ", today));
  }
#ifndef _WIN32
  {
    // A Log folder that may not be listed (as root only without the override capabilities).
    ASSERT_EQ(chmod(f.log().c_str(), 0), 0);
    ToolRun r;
    std::thread t([&] {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (syscall(SYS_capget, &head, data) == 0) {
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &head, data);
      }
      r = Tool({"watch", f.log(), "--once", "--textfile", prom});
    });
    t.join();
    chmod(f.log().c_str(), 0755);
    EXPECT_EQ(r.code, kExitUnreadable) << r.err;
    EXPECT_TRUE(Has(r.err, "ddtool watch: cannot read the folder " + f.log() + ": Permission denied"))
        << r.err;
    const std::string m = testing_support::ReadFileBytes(prom);
    EXPECT_TRUE(Has(m, "devicedriver_read_error{reason=\"log_folder_unreadable\"} 1\n")) << m;
    EXPECT_FALSE(Has(m, "devicedriver_calls_total{")) << m;
  }
#endif
  // Torn and foreign lines in a readable log: the whole lines are read, the rest skipped.
  f.Append("PDJ", today, {{3, "[PushOperCommand]设备操作命令进入第[1]组队列，队列长度[4]，队列流水号[1]"},
                          {4, "[ServiceDevice]设备操作服务启动..."}});
  std::string pdj = testing_support::ReadFileBytes(f.DayFile("PDJ", today));
  pdj += "not the driver's line\r\n" + Gbk("[" + today + " 07:00:05.000][PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1");
  testing_support::WriteFileBytes(f.DayFile("PDJ", today), pdj);
  ToolRun r = Tool({"watch", f.log(), "--once", "--textfile", prom});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string m = testing_support::ReadFileBytes(prom);
  EXPECT_TRUE(Has(m, "devicedriver_queue_length{group=\"1\",kind=\"network\"} 4\n")) << m;
  EXPECT_TRUE(Has(m, "devicedriver_log_entries_skipped_total{reason=\"torn\"} 1\n")) << m;
  EXPECT_TRUE(Has(m, Answered(1))) << m;
}

// Lines of one stamp in both files are read TWP first, as the listing merges them: the
// library's load line (TWP) and the link's start (PDJ) of one millisecond leave the link
// started, not loading.
TEST(WatchTextfile, OneStampIsReadTwpFirst) {
  MetricsFolder f;
  const std::string today = TodayUtc8();
  f.Append("TWP", today, {{1, "[DllMain]-------------动态库加载------------------"}});
  f.Append("PDJ", today, {{1, "[ServiceWirelessSocket]网络无线服务启动..."}});
  ToolRun r = Tool({"watch", f.log(), "--once", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(GroupJson(r.out, 1), "\"state\":\"started\"")) << r.out;
}

// --metrics serves /metrics in the text format's media type; a port in use is said with the
// system's reason and exit code 1.
TEST(WatchMetricsServer, ServesTheTextAndReportsAPortInUse) {
  MetricsFolder f;
  f.Call(TodayUtc8(), 1, "A001");
  WebServer holder;
  std::string error;
  ASSERT_TRUE(holder.Start(0, [](const std::string&, const std::string&) { return WebReply{}; },
                           &error))
      << error;
  ToolRun taken = Tool({"watch", f.log(), "--metrics", std::to_string(holder.port()), "--seconds", "5"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_TRUE(Has(taken.err, "ddtool watch: cannot listen on 127.0.0.1:" +
                                 std::to_string(holder.port()) + ": Address already in use"))
      << taken.err;
  holder.Stop();

  ResetStopRequest();
  SharedOutput shared;
  std::ostream out(&shared);
  std::ostringstream err;
  auto run = std::async(std::launch::async, [&] {
    return DdtoolMain({"watch", f.log(), "--metrics", "--seconds", "20"}, out, err);
  });
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor([&] {
    const std::string o = shared.text();
    const size_t at = o.find("metrics http://127.0.0.1:");
    if (at == std::string::npos || o.find("/metrics\n", at) == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoi(o.substr(at + 25)));
    return true;
  })) << shared.text() << err.str();
  const std::string metrics = HttpGet(port, "/metrics");
  const std::string page = HttpGet(port, "/");
  RequestStop();
  EXPECT_EQ(run.get(), 0) << err.str();
  ResetStopRequest();
  EXPECT_TRUE(Has(metrics, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
      << metrics;
  EXPECT_TRUE(Has(metrics, Answered(1))) << metrics;
  EXPECT_TRUE(Has(page, "HTTP/1.1 404")) << "the page is --web's: " << page;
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
  const std::string metrics = HttpGet(port, "/metrics");
  RequestStop();
  EXPECT_EQ(run.get(), 0) << err.str();
  ResetStopRequest();
  EXPECT_TRUE(Has(page, "HTTP/1.1 200")) << page;
  EXPECT_TRUE(Has(page, "fetch('state.json'")) << page;
  EXPECT_TRUE(Has(state, "HTTP/1.1 200")) << state;
  EXPECT_TRUE(Has(GroupJson(state, 1), "\"timed_out\":1")) << GroupJson(state, 1);
  // The same state as metrics, on the page's own server.
  for (const char* sample : {"devicedriver_calls_total{group=\"1\",result=\"answered\"} 1\n",
                             "devicedriver_calls_total{group=\"1\",result=\"timed_out\"} 1\n",
                             "devicedriver_link_state{group=\"2\",kind=\"serial\",state=\"retrying\"} 1\n"})
    EXPECT_TRUE(Has(metrics, sample)) << sample << metrics;
}

}  // namespace
}  // namespace ddtool
