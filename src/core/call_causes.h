// The log lines by which the driver tells why a call failed or cannot work as its caller
// meant: a call refused at once (402004 from the handler's reply "1", 402006 from the
// exports), a wait that ended without an answer, a call sent although it cannot reach a
// screen, a text that is not GBK, a library loaded without its configuration. Each line's
// format is written here once; the driver's log calls use these formats and `ddtool log`
// counts the day's lines by them (`Name`), so that rewording a line can never blind the count.
//
// The formats use only "%d" and "%s", so that a reader can match a written line against its
// format. Compiled into the driver they are GBK; into the tool, whose literals are UTF-8, they
// are UTF-8, as the tool reads the log.
#pragma once

namespace dd {

struct CauseLine {
  const char* Format;  // the message, printf-style, bracketed function name first
  const char* Name;    // the cause as the tool's summary names it
};

// The request server's handler (PDJ log): refusals, reply "1" at once.
inline constexpr CauseLine kCauseFieldsPastEnd = {
    "[Proc_OperateDevice_Socket]数据包字段长度超出接收的数据长度",
    "request fields run past its end"};
inline constexpr CauseLine kCauseAddressTooLong = {
    "[Proc_OperateDevice_Socket]设备地址长度[%d]超过%d", "address field too long"};
inline constexpr CauseLine kCauseUnknownType = {
    "[Proc_OperateDevice_Socket]设备类型[%d]不支持", "unknown device type"};
inline constexpr CauseLine kCauseUnknownCommand = {
    "[Proc_OperateDevice_Socket]操作命令[%d]不支持", "unknown command"};
inline constexpr CauseLine kCauseScreenOutOfRange = {
    "[Proc_OperateDevice_Socket]设备地址[%s]超出范围",
    "screen number 0, negative, not a number or past the table"};
inline constexpr CauseLine kCauseTicketTooLong = {
    "[Proc_OperateDevice_Socket]排队号码长度[%d]超过%d", "ticket over 9 bytes"};
inline constexpr CauseLine kCauseWindowTooLong = {
    "[Proc_OperateDevice_Socket]窗口号长度[%d]超过%d", "window over 9 bytes"};
inline constexpr CauseLine kCauseTextTooLong = {
    "[Proc_OperateDevice_Socket]显示内容长度超过%d", "text too long after filling"};
inline constexpr CauseLine kCauseBadGroup = {
    "[Proc_OperateDevice_Socket]设备[%d]所在组号[%d]不合法", "screen's group outside 1-4"};
inline constexpr CauseLine kCauseUnknownStyle = {
    "[Proc_OperateDevice_Socket]显示方式[%d]不支持", "unknown ShowTicketStyle"};
inline constexpr CauseLine kCauseNotQueued = {
    "[Proc_OperateDevice_Socket]设备操作命令进入第[%d]组队列失败", "packet not queued"};
// Written by the number packets' builder, which refuses such a ticket.
inline constexpr CauseLine kCauseTicketForm = {
    "[PackLineScreenNum]排队号码格式不合法[%s]",
    "ticket not starting with a letter or a digit"};

// The handler's wait for the last packet's answer (PDJ log): reply "1" after the wait.
inline constexpr CauseLine kCauseTimeOut = {
    "[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[%d]", "no answer within 5 s"};
inline constexpr CauseLine kCauseSendFailed = {
    "[Proc_OperateDevice_Socket]设备操作发送失败，队列流水号[%d]",
    "packet could not be sent"};
inline constexpr CauseLine kCauseClearedFromQueue = {
    "[Proc_OperateDevice_Socket]设备操作已被清出队列，队列流水号[%d]",
    "packet dropped from a full queue"};

// Calls that are sent, but cannot work as meant (PDJ log; the result is whatever follows).
inline constexpr CauseLine kCauseScreenDisabled = {
    "[Proc_OperateDevice_Socket]综合屏[%d]未启用，仍按其配置发送", "screen not enabled"};
inline constexpr CauseLine kCauseGroupDisabled = {
    "[Proc_OperateDevice_Socket]设备[%d]所在第[%d]组无线控制器未启用，数据包不会被发送",
    "screen's controller not enabled"};
inline constexpr CauseLine kCauseTicketNotGbk = {
    "[Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，字节：%s",
    "ticket not GBK"};
inline constexpr CauseLine kCauseWindowNotGbk = {
    "[Proc_OperateDevice_Socket]窗口号不是GBK编码，照原样发送，字节：%s",
    "window not GBK"};

// The exports, in the caller's process (TWP log): 402006 without a request.
inline constexpr CauseLine kCauseShowAddressTooBig = {
    "[ShowCallInfo]综合屏地址[%d]不能大于%d", "screen above 12 (402006)"};
inline constexpr CauseLine kCauseStatusAddressTooBig = {
    "[GetDeviceStatus]综合屏地址[%d]不能大于%d", "screen above 12 (402006)"};

// The configuration loader at load (PDJ log): the second line names the folder looked in.
inline constexpr CauseLine kCauseNoConfiguration = {
    "[InitializeData]配置文件不存在", "library loaded without its configuration"};
inline constexpr CauseLine kConfigurationFolder = {
    "[InitializeData]查找配置文件的目录:[%s]", nullptr};  // not counted: it follows the line above

// Every counted line, in the order the summary lists causes of equal count.
inline constexpr const CauseLine* kCauseLines[] = {
    &kCauseShowAddressTooBig, &kCauseStatusAddressTooBig, &kCauseScreenOutOfRange,
    &kCauseTicketTooLong,     &kCauseWindowTooLong,       &kCauseTextTooLong,
    &kCauseBadGroup,          &kCauseUnknownStyle,        &kCauseTicketForm,
    &kCauseNotQueued,         &kCauseFieldsPastEnd,       &kCauseAddressTooLong,
    &kCauseUnknownType,       &kCauseUnknownCommand,      &kCauseTimeOut,
    &kCauseSendFailed,        &kCauseClearedFromQueue,    &kCauseScreenDisabled,
    &kCauseGroupDisabled,     &kCauseTicketNotGbk,        &kCauseWindowNotGbk,
    &kCauseNoConfiguration,
};

}  // namespace dd
