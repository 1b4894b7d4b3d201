// The operation request handler: one thread per request connection. It decodes the request,
// fills the display templates, keeps the TWP screens' row history, builds one packet per
// addressed screen, queues each in its group and waits for the answer to the last one.
#include "handling/handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/accept_loop.h"
#include "core/decimal.h"
#include "core/device_tables.h"
#include "core/request_message.h"
#include "core/request_protocol.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/thread_guard.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"
#include "wireless/packets.h"

namespace dd {

namespace {

constexpr int kTextBytes = kMaxTextBytes + 1;
constexpr int kNumberBytes = kMaxNumberChars + 1;
constexpr int kPaddedWindowBytes = kNumberBytes + 1;  // a one-character window gets a blank

constexpr char kTypeLine = DeviceTypeDigit(kDeviceTypeLine);
constexpr char kTypeTwp = DeviceTypeDigit(kDeviceTypeTwp);

constexpr uint8_t kLineSubCommandKind = 2;
constexpr uint8_t kTwpSubCommandKind = 7;
constexpr uint8_t kLineBothTextsMode = 3;
constexpr uint8_t kTwpBothTextsMode = 5;

constexpr int kNewestChineseRow = kTwpRows - 2;
constexpr int kNewestEnglishRow = kTwpRows - 1;
constexpr int kCallsKept = kTwpRows / 2;
constexpr int kMaxRowWidth = kRowBytes - 1;

constexpr char kRequestThreadFailure[] =
    "[Proc_OperateDevice_Socket]设备操作处理线程异常结束，本次请求失败";

static_assert(kPacketBytes <= kOperDataBytes, "every packet must fit an entry's Data");

// One process-wide lock for the TWP row history: a whole fan-out moves and writes its rows,
// reads them into its packets and pushes them before another call may touch any row, so
// concurrent calls neither interleave their history nor overtake each other in the queues.
// Pushes under it touch memory only (no group lock is ever held across a write), and its log
// lines are written after it is released.
struct RowsLockHolder {
  plat::Lock lock{};
  RowsLockHolder() { lock.Init(); }
};

plat::Lock& RowsLock() {
  static RowsLockHolder holder;
  return holder.lock;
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

// A builder's failure besides the packet builders' own -1: joined rows that do not fit a text.
enum BuildResult : int { kPacketTooLong = -2 };

struct Packet {
  uint8_t bytes[kPacketBytes];
  uint16_t length;
};

// What a packet builder needs of the call and the screen.
struct FormInput {
  uint8_t Bus;
  const char* Ticket;
  const char* Window;
  const char* Chinese;  // line screens: the filled templates
  const char* English;
  uint8_t Language;
  uint16_t ShowTime;
  const TwpConfig* Screen;  // TWP screens: the row history
};

int BuildLineNumber(const FormInput& in, Packet* p) {
  return PackLineScreenNumber(in.Ticket, in.Window, in.Bus, p->bytes, &p->length);
}

int BuildLineText(const FormInput& in, Packet* p) {
  const TextChoice c = ChooseTexts(in.Language, kLineBothTextsMode, in.Chinese, in.English);
  return PackLineScreenText(in.Bus, c.count, c.mode, c.first, c.second, in.ShowTime, p->bytes,
                            &p->length);
}

int BuildLineSubCommandText(const FormInput& in, Packet* p) {
  return PackSubCommandText(in.Bus, kLineSubCommandKind, in.Chinese, p->bytes, &p->length);
}

int BuildTwpNumber(const FormInput& in, Packet* p) {
  return PackTwpNumber(in.Ticket, in.Window, in.Bus, p->bytes, &p->length);
}

int BuildTwpText(const FormInput& in, Packet* p) {
  char chinese[kTextBytes];
  char english[kTextBytes];
  // Checked before the rows moved (CheckSizes); the caller logs it, outside the Rows lock.
  if (!JoinRows(*in.Screen, kNewestChineseRow, chinese) ||
      !JoinRows(*in.Screen, kNewestEnglishRow, english))
    return kPacketTooLong;
  const TextChoice c = ChooseTexts(in.Screen->Language, kTwpBothTextsMode, chinese, english);
  return PackTwpText(in.Bus, c.count, c.mode, c.first, c.second, in.ShowTime, p->bytes,
                     &p->length);
}

int BuildTwpSubCommandText(const FormInput& in, Packet* p) {
  return PackSubCommandText(in.Bus, kTwpSubCommandKind, in.Screen->Rows[kNewestChineseRow],
                            p->bytes, &p->length);
}

// How a screen shows a call, chosen by its ShowTicketStyle: the entry's command and
// sub-command, and the packet's builder.
struct PacketForm {
  uint8_t Command;
  uint8_t SubCommand;
  int (*Build)(const FormInput& in, Packet* packet);
};

constexpr int kTicketStyles = 3;  // ShowTicketStyle 1, 2 and 3
using FormTable = PacketForm[kTicketStyles];

constexpr FormTable kLineForms = {
    {kCmdLineNumber, 0, BuildLineNumber},
    {kCmdLineText, 0, BuildLineText},
    {kCmdSubCommandText, kSubCommandText, BuildLineSubCommandText},
};

constexpr FormTable kTwpForms = {
    {kCmdTwpNumber, 0, BuildTwpNumber},
    {kCmdTwpText, 0, BuildTwpText},
    {kCmdSubCommandText, kSubCommandText, BuildTwpSubCommandText},
};

// nullptr for a style the screens do not know.
const PacketForm* FormOf(const FormTable& forms, uint8_t style) {
  return style >= 1 && style <= kTicketStyles ? &forms[style - 1] : nullptr;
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
  const int found = PopupOperCommand(static_cast<uint8_t>(group), record.SerialNo, &state);
  // Not found at all: a full queue dropped the entry and left its event to us.
  if (found == kPopupNotFound && record.Event != nullptr) plat::EventClose(record.Event);
  if (wait != plat::kWaitSignalled) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[%d]",
         static_cast<int>(record.SerialNo));
    return -1;
  }
  // An entry answered before a full queue dropped it was shown.
  if (state == kStateAnswered) return 0;
  if (state == kStateSendFailed) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作发送失败，队列流水号[%d]",
         static_cast<int>(record.SerialNo));
  } else if (found != kPopupRemoved) {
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
  const PacketForm* form = FormOf(kLineForms, k.ShowTicketStyle);
  if (form == nullptr) {
    LogBadStyle(k.ShowTicketStyle);
    return -1;
  }
  record.BusAddress = static_cast<uint8_t>(kLineBusBase + k.NoInGroup);
  record.WaitAck = WaitAckOf(group);
  record.Command = form->Command;
  if (form->SubCommand != 0) record.SubCommand = form->SubCommand;
  const FormInput in{record.BusAddress, ticket,   window, chinese, english,
                     k.Language,        static_cast<uint16_t>(k.ShowTime & 0xFFFF), nullptr};
  Packet packet;
  const int result = form->Build(in, &packet);
  if (result != 0) return -1;
  if (!PushPacket(group, record, packet)) return -1;
  return AwaitAnswer(group, record, wait_ms);
}

// The screens that show the called window, in table order; the addressed screen alone when
// none does. 0 marks an empty ShowWindows entry, so window 0 reaches no screen by that rule.
int ScreensForWindow(int addressed, int window_value, int list[kTwpCount]) {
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
  return count;
}

using ScreenTexts = char[2][kTextBytes];

// Everything a request can be refused for by its size, checked before any row moves: the
// filled templates of every screen and, for the text style, the joined rows.
bool CheckSizes(const int* list, int count, uint8_t style, const char* ticket, const char* window,
                ScreenTexts* texts) {
  for (int i = 0; i < count; ++i) {
    const TwpConfig& c = *TwpOf(list[i]);
    if (!FillTemplate(c.ShowStyleCN, ticket, window, texts[i][0]) ||
        !FillTemplate(c.ShowStyleEN, ticket, window, texts[i][1])) {
      LogTextTooLong();
      return false;
    }
    if (style == 2 && JoinedRows(c) * RowWidth(c) > kMaxTextBytes) {
      LogTextTooLong();
      return false;
    }
  }
  return true;
}

// One packet of a fan-out, ready to be pushed to its group.
struct FanOutEntry {
  int group;
  OperCommand record;
  Packet packet;
  PushNote note;
};

struct FanOut {
  FanOutEntry entries[kTwpCount];
  int count = 0;
  int bad_screens[kTwpCount];  // screens outside the four groups, logged after the Rows lock
  int bad_count = 0;
  bool too_long = false;
  int result = -1;  // the last screen's: 0 when its packet was built
};

// Builds the packet of every screen whose group exists; the last screen's entry is the one
// waited for. Nobody waits for the other screens of a fan-out: the link removes their entries
// after sending, so they cannot take an answer meant for a later call.
void BuildFanOut(const int* list, int count, const PacketForm& form, const char* ticket,
                 const char* window, const OperCommand& base, FanOut& out) {
  for (int i = 0; i < count; ++i) {
    const int t = list[i];
    const TwpConfig& c = *TwpOf(t);
    const int group = c.GroupNo;
    if (QueueOf(group) == nullptr) {
      out.bad_screens[out.bad_count++] = t;
      out.result = -1;
      continue;
    }
    FanOutEntry& e = out.entries[out.count];
    e.group = group;
    e.record = base;
    e.record.BusAddress = static_cast<uint8_t>(kTwpBusBase + c.NoInGroup);
    e.record.DeviceIndex = static_cast<uint8_t>(t);
    e.record.WaitAck = i == count - 1 ? WaitAckOf(group) : 0;
    const FormInput in{e.record.BusAddress, ticket,  window,  nullptr, nullptr,
                       c.Language,          static_cast<uint16_t>(c.ShowTime & 0xFFFF), &c};
    out.result = form.Build(in, &e.packet);
    if (out.result == kPacketTooLong) out.too_long = true;
    if (out.result == 0) ++out.count;
  }
}

// Under the Rows lock: every entry in fan-out order, so each queue gets the calls in the
// order they wrote the history. False when the waited-for entry could not be queued.
bool PushAll(FanOut& f) {
  bool waited_queued = true;
  for (int i = 0; i < f.count; ++i) {
    FanOutEntry& e = f.entries[i];
    e.record.DataLen = e.packet.length;
    std::memcpy(e.record.Data, e.packet.bytes, e.packet.length);
    const bool ok = QueueOperCommand(static_cast<uint8_t>(e.group), &e.record, &e.note) == 0;
    if (i == f.count - 1 && !ok) waited_queued = false;
  }
  return waited_queued;
}

// After the Rows lock: the lines of the fan-out's refusals and pushes.
void LogFanOut(const FanOut& f) {
  if (f.too_long) LogTextTooLong();
  for (int i = 0; i < f.bad_count; ++i) LogBadGroup(f.bad_screens[i], TwpOf(f.bad_screens[i])->GroupNo);
  for (int i = 0; i < f.count; ++i) {
    LogPush(f.entries[i].note);
    if (f.entries[i].note.Result != 0)
      LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备操作命令进入第[%d]组队列失败", f.entries[i].group);
  }
}

int ShowOnTwpScreens(int addressed, const char* ticket, const char* window, OperCommand& record,
                     unsigned wait_ms) {
  const size_t window_chars = std::strlen(window);
  const int window_value = FieldNumber(window, static_cast<int>(window_chars)) & 0xFF;
  char padded[kPaddedWindowBytes];
  std::snprintf(padded, sizeof padded, "%s%s", window_chars == 1 ? " " : "", window);

  int list[kTwpCount];
  const int count = ScreensForWindow(addressed, window_value, list);
  const uint8_t style = TwpOf(addressed)->ShowTicketStyle;
  ScreenTexts texts[kTwpCount];
  if (!CheckSizes(list, count, style, ticket, padded, texts)) return -1;
  // The addressed screen's style decides the packet of every screen of the fan-out. An unknown
  // one sends nothing, but the call still enters the screens' history.
  const PacketForm* form = FormOf(kTwpForms, style);
  if (form != nullptr) {
    record.Command = form->Command;
    if (form->SubCommand != 0) record.SubCommand = form->SubCommand;
  }

  FanOut fan_out;
  bool queued = false;
  {
    std::lock_guard<plat::Lock> guard(RowsLock());
    for (int i = 0; i < count; ++i) UpdateRows(*TwpOf(list[i]), texts[i][0], texts[i][1]);
    if (form != nullptr) {
      BuildFanOut(list, count, *form, ticket, padded, record, fan_out);
      queued = PushAll(fan_out);
    }
  }
  if (form == nullptr) {
    LogBadStyle(style);
    return -1;  // the rows stay updated
  }
  LogFanOut(fan_out);
  if (fan_out.result != 0 || !queued) return -1;
  const FanOutEntry& last = fan_out.entries[fan_out.count - 1];
  return AwaitAnswer(last.group, last.record, wait_ms);
}

}  // namespace

namespace {

// The head every request has, with the screen's number read from its address.
struct DecodedHead {
  char type;
  char command;
  int screen;
  int after_address;  // where the fields of a show call start
};

bool DecodeHead(const char* record, int length, DecodedHead* head) {
  RequestHead raw{};
  if (!ReadRequestHead(record, length, &raw)) {
    LogFieldsPastEnd();
    return false;
  }
  if (raw.Address.Length > kMaxAddressChars) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备地址长度[%d]超过%d", raw.Address.Length,
         kMaxAddressChars);
    return false;
  }
  char address[kMaxAddressChars + 1];
  std::memcpy(address, raw.Address.Text, static_cast<size_t>(raw.Address.Length));
  address[raw.Address.Length] = '\0';
  head->type = raw.Type;
  head->command = raw.Command;
  head->screen = FieldNumber(address, raw.Address.Length);
  head->after_address = raw.FieldsAt;

  if (head->type != kTypeLine && head->type != kTypeTwp) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备类型[%d]不支持", head->type - '0');
    return false;
  }
  if (head->command != kCommandShowCall && head->command != kCommandStatus) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]操作命令[%d]不支持", head->command - '0');
    return false;
  }
  const bool in_range =
      head->type == kTypeLine ? LineOf(head->screen) != nullptr : TwpOf(head->screen) != nullptr;
  if (!in_range) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]设备地址[%s]超出范围", address);
    return false;
  }
  return true;
}

// Ticket and window of a show call, each as a terminated text. The style field that follows
// them is not used (the screen's configuration says how it shows a call), so a request cut
// short inside it, or without it, is still served.
bool DecodeNumbers(const char* record, int length, int pos, char ticket[kNumberBytes],
                   char window[kNumberBytes]) {
  RequestField ticket_field;
  RequestField window_field;
  if (!ReadRequestField(record, length, &pos, &ticket_field) ||
      !ReadRequestField(record, length, &pos, &window_field)) {
    LogFieldsPastEnd();
    return false;
  }
  if (ticket_field.Length > kMaxNumberChars) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]排队号码长度[%d]超过%d", ticket_field.Length,
         kMaxNumberChars);
    return false;
  }
  if (window_field.Length > kMaxNumberChars) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]窗口号长度[%d]超过%d", window_field.Length,
         kMaxNumberChars);
    return false;
  }
  std::memcpy(ticket, ticket_field.Text, static_cast<size_t>(ticket_field.Length));
  ticket[ticket_field.Length] = '\0';
  std::memcpy(window, window_field.Text, static_cast<size_t>(window_field.Length));
  window[window_field.Length] = '\0';
  return true;
}

}  // namespace

int HandleRequest(const char* record, int length, unsigned ack_wait_ms) {
  if (record == nullptr || length < 0) {
    record = "";
    length = 0;
  }
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]接收数据包：%.*s", length, record);

  DecodedHead head{};
  if (!DecodeHead(record, length, &head)) return -1;

  OperCommand work{};
  work.DeviceType = static_cast<uint8_t>(head.type - '0');
  work.SubCommand = 0;
  work.DeviceIndex = static_cast<uint8_t>(head.screen);

  if (head.command == kCommandStatus)
    return QueueStatusQuery(head.screen, head.type, work, ack_wait_ms);

  char ticket[kNumberBytes];
  char window[kNumberBytes];
  if (!DecodeNumbers(record, length, head.after_address, ticket, window)) return -1;
  if (head.type == kTypeLine)
    return ShowOnLineScreen(head.screen, ticket, window, work, ack_wait_ms);
  return ShowOnTwpScreens(head.screen, ticket, window, work, ack_wait_ms);
}

namespace {

int ServeConnection(plat::Socket s) {
  char record[kRecordBytes];
  const int received = RecvFrame(s, record);
  if (received < kLengthPrefixDigits) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]接收的数据数据长度不足!");
    return -1;
  }

  const int result = HandleRequest(record, received);

  char reply[kReplyChars + 1];
  FormatReply(result, reply);
  if (plat::SendAll(s, reply, std::strlen(reply)) != 0) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]返回操作结果失败[%d]", -1);
    return -1;
  }
  return 0;
}

}  // namespace

int HandleRequestConnection(plat::Socket connection) {
  // The caller learns of a failed request by its connection closing without a reply.
  try {
    return ServeConnection(connection);
  } catch (...) {
    LogThreadFailure(kRequestThreadFailure);
    return -1;
  }
}

}  // namespace dd
