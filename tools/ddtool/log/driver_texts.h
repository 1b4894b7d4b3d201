// The driver's log messages that `ddtool log` and `ddtool watch` recognise, each written here
// once: the text a message begins with and the texts the tool reads further on in it, in the
// order the message has them. The tool's code matches lines only through this table (and
// through core/call_causes.h, whose lines the driver writes from the same formats), and the
// driver-text test finds every entry in the string literals of the driver's own sources, so
// that rewording a message there fails a test instead of blinding the tool.
//
// The tool keeps its own frame codec apart from the driver's on purpose, so that the two
// check each other; log texts are the other way round: their whole point is to be the
// driver's.
#pragma once

#include <cstddef>

namespace ddtool::driver_text {

struct Message {
  const char* begins;  // the message's first bytes, its bracketed function name first
  // Texts further on in the message, in its order (nullptr: none).
  const char* then = nullptr;
  const char* then2 = nullptr;
};

// The exported functions (TWP log).
inline constexpr Message kShowCall = {"[ShowCallInfo]iAddr=", "pNumber=[", "ppWinId=["};
inline constexpr Message kStatusCall = {"[GetDeviceStatus]iAddr="};
inline constexpr Message kShowReply = {"[ShowCallInfo]接收综合屏[", "："};
inline constexpr Message kStatusReply = {"[GetDeviceStatus]接收综合屏[", "："};
inline constexpr Message kShowNoReply = {"[ShowCallInfo]读取设备消息失败"};
inline constexpr Message kStatusNoReply = {"[GetDeviceStatus]读取设备消息失败"};
inline constexpr Message kShowScreenTooHigh = {"[ShowCallInfo]综合屏地址[", "不能大于"};
inline constexpr Message kStatusScreenTooHigh = {"[GetDeviceStatus]综合屏地址[", "不能大于"};
inline constexpr Message kLoad = {"[DllMain]-------------动态库加载"};

// The load and the request server (PDJ log).
inline constexpr Message kLogLevel = {"[InitializeData]日志级别:["};
inline constexpr Message kRequestPortTaken = {"[ServiceDevice]启动设备操作请求端口2011失败"};
inline constexpr Message kHandlerSerial = {"[Proc_OperateDevice_Socket]设备操作", "队列流水号"};
inline constexpr Message kHandlerTimeOut = {"[Proc_OperateDevice_Socket]设备操作执行超时"};

// The links.
inline constexpr Message kSerialStarted = {"[ServiceWirelessCom]第[", "组无线服务启动"};
inline constexpr Message kSerialOpenFailed = {"[ServiceWirelessCom]打开串口["};
inline constexpr Message kSerialSetupFailed = {"[ServiceWirelessCom]设置串口["};
inline constexpr Message kSerialBroken = {"[ServiceWirelessCom]第[", "连接中断"};
inline constexpr Message kSerialCoalesced = {"[ServiceWirelessCom]第[", "发送未完成，丢弃本次应答"};
inline constexpr Message kSerialFrame = {"[ServiceWirelessCom]来自第[", "组无线控制器数据包："};
inline constexpr Message kSerialThreadEnded = {"[ServiceWirelessCom]串口无线服务线程异常结束"};
inline constexpr Message kNetworkThreadEnded = {
    "[ServiceWirelessSocket]网络无线服务线程异常结束"};
inline constexpr Message kNetworkPortFailed = {"[ServiceWirelessSocket]获取网络无线服务端口失败"};
inline constexpr Message kNetworkPortLost = {"[ServiceWirelessSocket]网络无线服务端口失效"};
inline constexpr Message kNetworkStarted = {"[ServiceWirelessSocket]网络无线服务启动"};
inline constexpr Message kNetworkFrame = {"[Proc_Wireless_Socket]接收无线数据包，长度="};

// Frames from the controllers, and what the driver sends them.
inline constexpr Message kControllerFrame = {"[tran_proc_wireless]", "组号"};
inline constexpr Message kControllerAck = {"[tran_proc_wireless]", "ACK", "组号"};
inline constexpr Message kControllerStatus = {"[tran_proc_wireless]", "状态版本", "组号"};
inline constexpr Message kOpenAtPoll = {"[tran_proc_wireless]轮询时发送『开通』响应命令", "组号"};
inline constexpr Message kOpenCommand = {"[tran_proc_wireless]收到无线控制器『开通』命令", "组号"};
inline constexpr Message kOpenSent = {"[KaiTong]发送无线数据包『开通』："};
inline constexpr Message kAck = {"[ProcWirelessACK]第[", "队列流水号"};
inline constexpr Message kStatusVersion = {"[DeviceStatusVersion]第[", "队列流水号"};
inline constexpr Message kSent = {"[ReturnOperMsg]发送数据包到第["};

// The queues.
inline constexpr Message kPush = {"[PushOperCommand]设备操作命令进入第[", "队列长度", "队列流水号"};
inline constexpr Message kPop = {"[PopupOperCommand]弹出设备操作队列", "组号", "队列长度"};

inline constexpr const Message* kMessages[] = {
    &kShowCall,          &kStatusCall,        &kShowReply,        &kStatusReply,
    &kShowNoReply,       &kStatusNoReply,     &kShowScreenTooHigh, &kStatusScreenTooHigh,
    &kLoad,              &kLogLevel,          &kRequestPortTaken, &kHandlerSerial,
    &kHandlerTimeOut,    &kSerialStarted,     &kSerialOpenFailed, &kSerialSetupFailed,
    &kSerialBroken,      &kSerialCoalesced,   &kSerialFrame,      &kSerialThreadEnded,
    &kNetworkThreadEnded, &kNetworkPortFailed, &kNetworkPortLost,  &kNetworkStarted,
    &kNetworkFrame,      &kControllerFrame,   &kControllerAck,    &kControllerStatus,
    &kOpenAtPoll,        &kOpenCommand,       &kOpenSent,         &kAck,
    &kStatusVersion,     &kSent,              &kPush,             &kPop,
};

// The marks before the numbers the tool reads ("组号[2]", "第[2]组", "iAddr=[3]", ...), the
// function names a call's lines begin with, and the words by which `ddtool watch` takes a
// line for an error: each is in some message of the driver's.
inline constexpr const char* kGroupMark = "组号";       // "组号[g]"
inline constexpr const char* kOrdinalOpen = "第[";      // "第[g]组"
inline constexpr const char* kOrdinalClose = "]组";
inline constexpr const char* kOrdinal = "第";
inline constexpr const char* kIntoGroupMark = "进入第";  // "进入第[g]组队列"
inline constexpr const char* kAddressMark = "iAddr=";    // "iAddr=[n]"
inline constexpr const char* kScreenMark = "综合屏";     // "综合屏[n]"
inline constexpr const char* kScreenAddressMark = "综合屏地址";
inline constexpr const char* kPortMark = "串口";         // "串口[p]"
inline constexpr const char* kLogLevelMark = "日志级别:";
inline constexpr const char* kShowTag = "[ShowCallInfo]";
inline constexpr const char* kStatusTag = "[GetDeviceStatus]";
inline constexpr const char* kMarks[] = {
    kGroupMark,  kOrdinalOpen, kOrdinalClose, kOrdinal, kIntoGroupMark, kAddressMark, kScreenMark,
    kScreenAddressMark, kPortMark, kLogLevelMark, kShowTag, kStatusTag};

inline constexpr const char* kErrorWords[] = {"失败",     "错误",     "超时", "异常",
                                              "中断",     "已满",     "丢弃", "不合法",
                                              "不能大于", "没有在配置文件中设置", "NACK"};

}  // namespace ddtool::driver_text
