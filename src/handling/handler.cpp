// The operation request handler: one thread per request connection. It decodes the request,
// fills the display templates, keeps the TWP screens' row history, builds one packet per
// addressed screen, queues each in its group and waits for the answer to the last one.
#include "handling/handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/accept_loop.h"
#include "core/decimal.h"
#include "core/device_tables.h"
#include "core/request_protocol.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"
#include "wireless/packets.h"

namespace dd {

namespace {

constexpr int kTypeAt = kLengthPrefixDigits;
constexpr int kCommandAt = 5;
constexpr int kAddressLengthAt = 6;
constexpr int kAddressAt = 10;  // the address text follows its 4-digit length
constexpr int kFieldLengthChars = kLengthPrefixDigits;  // every field has a length like the message
constexpr int kTextBytes = kMaxTextBytes + 1;
constexpr int kNumberBytes = kMaxNumberChars + 1;
constexpr int kPaddedWindowBytes = kNumberBytes + 1;  // a one-character window gets a blank

constexpr char kTypeLine = DeviceTypeDigit(kDeviceTypeLine);
constexpr char kTypeTwp = DeviceTypeDigit(kDeviceTypeTwp);
constexpr char kCommandShowCall = '8';
constexpr char kCommandStatus = '9';

constexpr uint8_t kLineSubCommandKind = 2;
constexpr uint8_t kTwpSubCommandKind = 7;
constexpr uint8_t kLineBothTextsMode = 3;
constexpr uint8_t kTwpBothTextsMode = 5;

constexpr int kNewestChineseRow = kTwpRows - 2;
constexpr int kNewestEnglishRow = kTwpRows - 1;
constexpr int kCallsKept = kTwpRows / 2;
constexpr int kMaxRowWidth = kRowBytes - 1;

static_assert(kPacketBytes <= kOperDataBytes, "every packet must fit an entry's Data");

// One process-wide lock for the TWP row history: a whole fan-out moves and writes its rows,
// reads them into its packets and queues them before another call may touch any row, so
// concurrent calls neither interleave their history nor overtake each other in the queues.
struct RowsLockHolder {
  plat::Lock lock{};
  RowsLockHolder() { lock.Init(); }
};

plat::Lock& RowsLock() {
  static RowsLockHolder holder;
  return holder.lock;
}

struct Field {
  const char* text;
  int length;
};

// A 4-digit length and its text at `*pos`; false when either runs past the received text.
bool ReadField(const char* record, int length, int* pos, Field* out) {
  if (*pos > length - kFieldLengthChars) return false;
  const int n = FieldNumber(record + *pos, kFieldLengthChars);
  if (n < 0 || n > length - *pos - kFieldLengthChars) return false;
  out->text = record + *pos + kFieldLengthChars;
  out->length = n;
  *pos += kFieldLengthChars + n;
  return true;
}

void LogFieldsPastEnd() {
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]数据包字段长度超出接收的数据长度");
}

void LogTextTooLong() {
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]显示内容长度超过%d", kMaxTextBytes);
}

void LogBadGroup(int screen, int group) {
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备[%d]所在组号[%d]不合法", screen, group);
}

void LogBadStyle(int style) {
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]显示方式[%d]不支持", style);
}

// Entries whose controller acknowledges are waited for; any other HasWirelessACK value counts
// as "nobody waits", so the link removes the entry after sending it.
int32_t WaitAckOf(int group) {
  const WirelessConfig* w = WirelessOf(group);
  return w != nullptr && w->HasWirelessACK == 1 ? kHandlerWaits : 0;
}

// A template filled as the screens show it: every '*' by the ticket, then every '#' by the
// window. False when the result does not fit kMaxTextBytes.
bool FillTemplate(const char* templ, const char* ticket, const char* window, char out[kTextBytes]) {
  const size_t n = strnlen(templ, kTemplateBytes - 1);
  std::memcpy(out, templ, n);
  out[n] = '\0';
  return ReplaceAll(out, kTextBytes, "*", ticket) == 0 &&
         ReplaceAll(out, kTextBytes, "#", window) == 0;
}

struct TextChoice {
  uint8_t count;
  uint8_t mode;
  const char* first;
  const char* second;
};

// Language 1 shows the Chinese text, 2 the English one, anything else both.
TextChoice ChooseTexts(uint8_t language, uint8_t both_mode, const char* chinese,
                       const char* english) {
  if (language == 1) return {1, 0, chinese, english};
  if (language == 2) return {1, 0, english, english};
  return {2, both_mode, chinese, english};
}

int RowWidth(const TwpConfig& screen) { return std::min(2 * screen.Width, kMaxRowWidth); }

int JoinedRows(const TwpConfig& screen) { return std::min<int>(screen.Height, kCallsKept); }

// Moves the history up by one call and writes the new call's lines into the newest pair.
void UpdateRows(TwpConfig& screen, const char* chinese, const char* english) {
  for (int r = 0; r + 2 < kTwpRows; ++r) std::memcpy(screen.Rows[r], screen.Rows[r + 2], kRowBytes);
  const int width = RowWidth(screen);
  if (width >= 2) {
    PackTextLines(reinterpret_cast<uint8_t*>(screen.Rows[kNewestChineseRow]), chinese,
                  static_cast<uint32_t>(width), static_cast<uint32_t>(width), 1);
    PackTextLines(reinterpret_cast<uint8_t*>(screen.Rows[kNewestEnglishRow]), english,
                  static_cast<uint32_t>(width), static_cast<uint32_t>(width), 1);
  }
  screen.Rows[kNewestChineseRow][width] = '\0';
  screen.Rows[kNewestEnglishRow][width] = '\0';
}

// The rows newest call first, `JoinedRows` of them, starting at `newest` (22 or 23). False when
// the joined text would not fit.
bool JoinRows(const TwpConfig& screen, int newest, char out[kTextBytes]) {
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < JoinedRows(screen); ++i) {
    const char* row = screen.Rows[newest - 2 * i];
    const size_t n = strnlen(row, kRowBytes - 1);
    if (used + n > static_cast<size_t>(kMaxTextBytes)) return false;
    std::memcpy(out + used, row, n);
    used += n;
    out[used] = '\0';
  }
  return true;
}

struct Packet {
  uint8_t bytes[kPacketBytes];
  uint16_t length;
};

int BuildTwpPacket(uint8_t style, const TwpConfig& screen, uint8_t bus, const char* ticket,
                   const char* window, Packet* packet) {
  switch (style) {
    case 1:
      return PackTwpNumber(ticket, window, bus, packet->bytes, &packet->length);
    case 2: {
      char chinese[kTextBytes];
      char english[kTextBytes];
      if (!JoinRows(screen, kNewestChineseRow, chinese) ||
          !JoinRows(screen, kNewestEnglishRow, english)) {
        LogTextTooLong();
        return -1;
      }
      const TextChoice c = ChooseTexts(screen.Language, kTwpBothTextsMode, chinese, english);
      return PackTwpText(bus, c.count, c.mode, c.first, c.second,
                         static_cast<uint16_t>(screen.ShowTime & 0xFFFF), packet->bytes,
                         &packet->length);
    }
    case 3:
      return PackSubCommandText(bus, kTwpSubCommandKind, screen.Rows[kNewestChineseRow],
                                packet->bytes, &packet->length);
    default:
      return -1;
  }
}

bool PushPacket(int group, OperCommand& record, const Packet& packet) {
  record.DataLen = packet.length;
  std::memcpy(record.Data, packet.bytes, packet.length);
  if (PushOperCommand(static_cast<uint8_t>(group), &record) != 0) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作命令进入第[%d]组队列失败", group);
    return false;
  }
  return true;
}

// Waits for the answer to a pushed entry when one is expected and removes the entry.
int AwaitAnswer(int group, const OperCommand& record, unsigned wait_ms) {
  if (record.WaitAck != kHandlerWaits) return 0;  // the link removes it after sending
  const int wait =
      record.Event != nullptr ? plat::EventWait(record.Event, wait_ms) : plat::kWaitFailed;
  int32_t state = -1;
  PopupOperCommand(static_cast<uint8_t>(group), record.SerialNo, &state);
  // Not found: a full queue dropped the entry and left its event to us.
  if (state == -1 && record.Event != nullptr) plat::EventClose(record.Event);
  if (wait != plat::kWaitSignalled) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[%d]",
         static_cast<int>(record.SerialNo));
    return -1;
  }
  if (state == kStateAnswered) return 0;
  if (state == kStateSendFailed) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作发送失败，队列流水号[%d]",
         static_cast<int>(record.SerialNo));
  } else if (state == -1) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作已被清出队列，队列流水号[%d]",
         static_cast<int>(record.SerialNo));
  }
  return -1;
}

int QueueStatusQuery(int screen, char type, OperCommand& record, unsigned wait_ms) {
  int group;
  int bus;
  if (type == kTypeLine) {
    const LineScreenConfig& k = *LineOf(screen);
    group = k.GroupNo;
    bus = kLineBusBase + k.NoInGroup;
  } else {
    const TwpConfig& t = *TwpOf(screen);
    group = t.GroupNo;
    bus = kTwpBusBase + t.NoInGroup;
  }
  if (QueueOf(group) == nullptr) {
    LogBadGroup(screen, group);
    return -1;
  }
  record.Command = kCmdStatusQuery;
  record.WaitAck = kHandlerWaits;  // a status query always waits
  record.BusAddress = static_cast<uint8_t>(bus);
  Packet packet;
  if (PackStatusQuery(record.BusAddress, packet.bytes, &packet.length) != 0) return -1;
  if (!PushPacket(group, record, packet)) return -1;
  return AwaitAnswer(group, record, wait_ms);
}

int ShowOnLineScreen(int screen, const char* ticket, const char* window, OperCommand& record,
                     unsigned wait_ms) {
  const LineScreenConfig& k = *LineOf(screen);
  const int group = k.GroupNo;
  if (QueueOf(group) == nullptr) {
    LogBadGroup(screen, group);
    return -1;
  }
  char chinese[kTextBytes];
  char english[kTextBytes];
  if (!FillTemplate(k.ShowStyleCN, ticket, window, chinese) ||
      !FillTemplate(k.ShowStyleEN, ticket, window, english)) {
    LogTextTooLong();
    return -1;
  }
  record.BusAddress = static_cast<uint8_t>(kLineBusBase + k.NoInGroup);
  record.WaitAck = WaitAckOf(group);
  Packet packet;
  int result;
  switch (k.ShowTicketStyle) {
    case 1:
      record.Command = kCmdLineNumber;
      result =
          PackLineScreenNumber(ticket, window, record.BusAddress, packet.bytes, &packet.length);
      break;
    case 2: {
      record.Command = kCmdLineText;
      const TextChoice c = ChooseTexts(k.Language, kLineBothTextsMode, chinese, english);
      result = PackLineScreenText(record.BusAddress, c.count, c.mode, c.first, c.second,
                                  static_cast<uint16_t>(k.ShowTime & 0xFFFF), packet.bytes,
                                  &packet.length);
      break;
    }
    case 3:
      record.Command = kCmdSubCommandText;
      record.SubCommand = kSubCommandText;
      result = PackSubCommandText(record.BusAddress, kLineSubCommandKind, chinese, packet.bytes,
                                  &packet.length);
      break;
    default:
      LogBadStyle(k.ShowTicketStyle);
      return -1;
  }
  if (result != 0) return -1;
  if (!PushPacket(group, record, packet)) return -1;
  return AwaitAnswer(group, record, wait_ms);
}

int ShowOnTwpScreens(int addressed, const char* ticket, const char* window, OperCommand& record,
                     unsigned wait_ms) {
  const size_t window_chars = std::strlen(window);
  const int window_value = FieldNumber(window, static_cast<int>(window_chars)) & 0xFF;
  char padded[kPaddedWindowBytes];
  std::snprintf(padded, sizeof padded, "%s%s", window_chars == 1 ? " " : "", window);

  // Screens that show the called window; 0 marks an empty ShowWindows entry, so window 0
  // reaches no screen by that rule.
  int list[kTwpCount];
  int count = 0;
  if (window_value != 0) {
    for (int t = 1; t <= kTwpCount; ++t) {
      const TwpConfig& c = *TwpOf(t);
      if (c.Enabled == 0) continue;
      if (std::find(c.ShowWindows, c.ShowWindows + kShowWindowsEntries, window_value) !=
          c.ShowWindows + kShowWindowsEntries) {
        list[count++] = t;
      }
    }
  }
  if (count == 0) list[count++] = addressed;

  const uint8_t style = TwpOf(addressed)->ShowTicketStyle;

  // Everything a request can be refused for by its size is checked before any row moves.
  char texts[kTwpCount][2][kTextBytes];
  for (int i = 0; i < count; ++i) {
    const TwpConfig& c = *TwpOf(list[i]);
    if (!FillTemplate(c.ShowStyleCN, ticket, padded, texts[i][0]) ||
        !FillTemplate(c.ShowStyleEN, ticket, padded, texts[i][1])) {
      LogTextTooLong();
      return -1;
    }
    if (style == 2 && JoinedRows(c) * RowWidth(c) > kMaxTextBytes) {
      LogTextTooLong();
      return -1;
    }
  }

  switch (style) {
    case 1:
      record.Command = kCmdTwpNumber;
      break;
    case 2:
      record.Command = kCmdTwpText;
      break;
    case 3:
      record.Command = kCmdSubCommandText;
      record.SubCommand = kSubCommandText;
      break;
    default:
      break;
  }

  int result = -1;
  int last_group = 0;
  {
    std::lock_guard<plat::Lock> guard(RowsLock());
    for (int i = 0; i < count; ++i) UpdateRows(*TwpOf(list[i]), texts[i][0], texts[i][1]);
    if (style < 1 || style > 3) {
      LogBadStyle(style);
      return -1;  // the rows stay updated
    }
    Packet packet;
    for (int i = 0; i < count; ++i) {
      const int t = list[i];
      const TwpConfig& c = *TwpOf(t);
      const bool last = i == count - 1;
      const int group = c.GroupNo;
      if (QueueOf(group) == nullptr) {
        LogBadGroup(t, group);
        result = -1;
        continue;
      }
      record.BusAddress = static_cast<uint8_t>(kTwpBusBase + c.NoInGroup);
      record.DeviceIndex = static_cast<uint8_t>(t);
      record.WaitAck = WaitAckOf(group);
      result = BuildTwpPacket(style, c, record.BusAddress, ticket, padded, &packet);
      if (result != 0) continue;
      if (last) {
        if (!PushPacket(group, record, packet)) return -1;
        last_group = group;
      } else {
        // Nobody waits for the other screens of a fan-out: the link removes their entries
        // after sending, so they cannot take an answer meant for a later call.
        record.WaitAck = 0;
        PushPacket(group, record, packet);
      }
    }
  }
  if (result != 0) return -1;
  return AwaitAnswer(last_group, record, wait_ms);
}

}  // namespace

void FormatReply(int result, char out[14]) {
  std::snprintf(out, 14, "%04d0000%04d%d", 9, 1, result == 0 ? 0 : 1);
}

int HandleRequest(const char* record, int length, unsigned ack_wait_ms) {
  if (record == nullptr || length < 0) {
    record = "";
    length = 0;
  }
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]接收数据包：%.*s", length, record);

  if (length < kAddressAt) {
    LogFieldsPastEnd();
    return -1;
  }
  const char type = record[kTypeAt];
  const char command = record[kCommandAt];
  const int address_chars = FieldNumber(record + kAddressLengthAt, kFieldLengthChars);
  if (address_chars < 0 || address_chars > length - kAddressAt) {
    LogFieldsPastEnd();
    return -1;
  }
  if (address_chars > kMaxAddressChars) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备地址长度[%d]超过%d", address_chars,
         kMaxAddressChars);
    return -1;
  }
  char address[kMaxAddressChars + 1];
  std::memcpy(address, record + kAddressAt, static_cast<size_t>(address_chars));
  address[address_chars] = '\0';
  const int screen = FieldNumber(address, address_chars);

  if (type != kTypeLine && type != kTypeTwp) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备类型[%d]不支持", type - '0');
    return -1;
  }
  if (command != kCommandShowCall && command != kCommandStatus) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]操作命令[%d]不支持", command - '0');
    return -1;
  }
  const bool in_range = type == kTypeLine ? LineOf(screen) != nullptr : TwpOf(screen) != nullptr;
  if (!in_range) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备地址[%s]超出范围", address);
    return -1;
  }

  OperCommand work{};
  work.DeviceType = static_cast<uint8_t>(type - '0');
  work.SubCommand = 0;
  work.DeviceIndex = static_cast<uint8_t>(screen);

  if (command == kCommandStatus) return QueueStatusQuery(screen, type, work, ack_wait_ms);

  int pos = kAddressAt + address_chars;
  Field ticket_field;
  Field window_field;
  Field style_field;
  if (!ReadField(record, length, &pos, &ticket_field) ||
      !ReadField(record, length, &pos, &window_field) ||
      !ReadField(record, length, &pos, &style_field)) {
    LogFieldsPastEnd();
    return -1;
  }
  if (ticket_field.length > kMaxNumberChars) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]排队号码长度[%d]超过%d", ticket_field.length,
         kMaxNumberChars);
    return -1;
  }
  if (window_field.length > kMaxNumberChars) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]窗口号长度[%d]超过%d", window_field.length,
         kMaxNumberChars);
    return -1;
  }
  char ticket[kNumberBytes] = {};
  char window[kNumberBytes] = {};
  std::memcpy(ticket, ticket_field.text, static_cast<size_t>(ticket_field.length));
  std::memcpy(window, window_field.text, static_cast<size_t>(window_field.length));

  if (type == kTypeLine) return ShowOnLineScreen(screen, ticket, window, work, ack_wait_ms);
  return ShowOnTwpScreens(screen, ticket, window, work, ack_wait_ms);
}

int HandleRequestConnection(void* param) {
  if (param == nullptr) return -1;
  std::unique_ptr<ConnectionStart> block(static_cast<ConnectionStart*>(param));
  const plat::Socket s = block->Connection;

  char record[kRecordBytes];
  const int received = RecvFrame(s, record);
  if (received < kLengthPrefixDigits) {
    plat::CloseSocket(s);
    block.reset();
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]接收的数据数据长度不足!");
    return -1;
  }

  const int result = HandleRequest(record, received);

  char reply[14];
  FormatReply(result, reply);
  int exit_code = 0;
  if (plat::SendAll(s, reply, std::strlen(reply)) != 0) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]返回操作结果失败[%d]", -1);
    exit_code = -1;
  }
  plat::CloseSocket(s);
  return exit_code;
}

}  // namespace dd
