// The operation request handler: one thread per request connection. It has the request
// decoded (core/request_message), fills the display templates, writes the call into the TWP
// screens' row history (row_history), builds one packet per addressed screen, queues each in
// its group and waits for the answer to the last one.
#include "handling/handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/accept_loop.h"
#include "core/call_causes.h"
#include "core/decimal.h"
#include "core/device_tables.h"
#include "core/request_message.h"
#include "core/request_protocol.h"
#include "core/log.h"
#include "core/os_reason.h"
#include "core/text_utils.h"
#include "core/thread_guard.h"
#include "handling/row_history.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"
#include "wireless/packets.h"

namespace dd {

namespace {

constexpr int kTextBytes = kMaxTextBytes + 1;
constexpr int kPaddedWindowBytes = kNumberBytes + 1;  // a one-character window gets a blank

constexpr char kTypeLine = DeviceTypeDigit(kDeviceTypeLine);
constexpr char kTypeTwp = DeviceTypeDigit(kDeviceTypeTwp);

constexpr uint8_t kLineSubCommandKind = 2;
constexpr uint8_t kTwpSubCommandKind = 7;
constexpr uint8_t kLineBothTextsMode = 3;
constexpr uint8_t kTwpBothTextsMode = 5;

constexpr char kRequestThreadFailure[] =
    "[Proc_OperateDevice_Socket]设备操作处理线程异常结束，本次请求失败";

static_assert(kPacketBytes <= kOperDataBytes, "every packet must fit an entry's Data");

void LogTextTooLong() { LogF(kLogPdj, kCauseTextTooLong.Format, kMaxTextBytes); }

void LogBadGroup(int screen, int group) { LogF(kLogPdj, kCauseBadGroup.Format, screen, group); }

void LogBadStyle(int style) { LogF(kLogPdj, kCauseUnknownStyle.Format, style); }

void LogNotQueued(int group) { LogF(kLogPdj, kCauseNotQueued.Format, group); }

// A group whose controller is not enabled has no link: its queue is never sent.
bool GroupDisabled(int group) {
  const WirelessConfig* w = WirelessOf(group);
  return w != nullptr && w->Enabled == 0;
}

void LogGroupDisabled(int screen, int group) {
  LogF(kLogPdj, kCauseGroupDisabled.Format, screen, group);
}

void LogScreenDisabled(int screen) { LogF(kLogPdj, kCauseScreenDisabled.Format, screen); }

// Whether `text` holds what its caller presumably meant as GBK. It does not: a byte 0x80 or
// 0xFF, or a lead byte 0x81-0xFE without its trail byte, none of which GBK has; or well-formed
// UTF-8 with a character of three bytes, the form of a Chinese character in UTF-8 (such bytes
// may well pair up as GBK, but as other characters than the caller's).
bool LooksLikeGbk(const char* text) {
  bool utf8 = true;
  bool three_byte = false;
  for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0;) {
    const uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    if (b == 0x80 || b == 0xFF || !IsGbkDoubleByte(reinterpret_cast<const char*>(p))) return false;
    p += 2;
  }
  for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0 && utf8;) {
    const uint8_t b = *p;
    int follow = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : -1;
    if (follow < 0) {
      utf8 = false;
      break;
    }
    if (follow == 2) three_byte = true;
    ++p;
    for (int i = 0; i < follow; ++i, ++p) {
      if (*p < 0x80 || *p > 0xBF) {
        utf8 = false;
        break;
      }
    }
  }
  return !(utf8 && three_byte);
}

// The caller's text is sent as it is; the line shows its bytes, since they read as nothing
// sensible in the log's encoding.
void CheckGbk(const char* text, const CauseLine& line) {
  if (LooksLikeGbk(text)) return;
  std::string hex;
  AppendHexDump(hex, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  if (!hex.empty() && hex.back() == ' ') hex.pop_back();
  LogF(kLogPdj, line.Format, hex.c_str());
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

int JoinedRows(const TwpConfig& screen) { return std::min<int>(screen.Height, kCallsKept); }

// The screen's rows newest call first, `JoinedRows` of them, starting at `newest` (22 or 23).
// False when the joined text would not fit.
bool JoinRows(RowHistoryTurn& turn, int screen, int newest, char out[kTextBytes]) {
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < JoinedRows(*TwpOf(screen)); ++i) {
    const char* row = turn.Row(screen, newest - 2 * i);
    const size_t n = strnlen(row, kRowBytes - 1);
    if (used + n > static_cast<size_t>(kMaxTextBytes)) return false;
    std::memcpy(out + used, row, n);
    used += n;
    out[used] = '\0';
  }
  return true;
}

// A builder's failure besides the packet builders' own -1: joined rows that do not fit a text.
enum BuildResult : int { kPacketTooLong = -2, kTicketFormBad = -3 };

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
  int Screen;             // TWP screens: the screen's number
  RowHistoryTurn* Turn;   // and the turn at its row history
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
  // Built in the row history's turn: a ticket of the wrong form is logged after it.
  if (!TicketFormValid(in.Ticket)) return kTicketFormBad;
  return PackTwpNumber(in.Ticket, in.Window, in.Bus, p->bytes, &p->length);
}

int BuildTwpText(const FormInput& in, Packet* p) {
  char chinese[kTextBytes];
  char english[kTextBytes];
  // Checked before the rows moved (CheckSizes); the caller logs it, after the turn.
  if (!JoinRows(*in.Turn, in.Screen, kNewestChineseRow, chinese) ||
      !JoinRows(*in.Turn, in.Screen, kNewestEnglishRow, english))
    return kPacketTooLong;
  const TextChoice c = ChooseTexts(in.Language, kTwpBothTextsMode, chinese, english);
  return PackTwpText(in.Bus, c.count, c.mode, c.first, c.second, in.ShowTime, p->bytes,
                     &p->length);
}

int BuildTwpSubCommandText(const FormInput& in, Packet* p) {
  return PackSubCommandText(in.Bus, kTwpSubCommandKind,
                            in.Turn->Row(in.Screen, kNewestChineseRow), p->bytes, &p->length);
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
    LogNotQueued(group);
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
    LogF(kLogPdj, kCauseTimeOut.Format, static_cast<int>(record.SerialNo));
    return -1;
  }
  // An entry answered before a full queue dropped it was shown.
  if (state == kStateAnswered) return 0;
  if (state == kStateSendFailed) {
    LogF(kLogPdj, kCauseSendFailed.Format, static_cast<int>(record.SerialNo));
  } else if (found != kPopupRemoved) {
    LogF(kLogPdj, kCauseClearedFromQueue.Format, static_cast<int>(record.SerialNo));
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
    if (t.Enabled == 0) LogScreenDisabled(screen);
  }
  if (QueueOf(group) == nullptr) {
    LogBadGroup(screen, group);
    return -1;
  }
  if (GroupDisabled(group)) LogGroupDisabled(screen, group);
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
  if (GroupDisabled(group)) LogGroupDisabled(screen, group);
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
  const FormInput in{record.BusAddress, ticket,  window, chinese, english, k.Language,
                     static_cast<uint16_t>(k.ShowTime & 0xFFFF), 0, nullptr};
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
  int bad_screens[kTwpCount];  // screens outside the four groups, logged after the turn
  int bad_count = 0;
  bool too_long = false;
  int bad_ticket_count = 0;         // screens whose number packet refused the ticket's form
  const char* ticket = nullptr;
  int result = -1;  // the last screen's: 0 when its packet was built
};

// Builds the packet of every screen whose group exists; the last screen's entry is the one
// waited for. Nobody waits for the other screens of a fan-out: the link removes their entries
// after sending, so they cannot take an answer meant for a later call.
void BuildFanOut(RowHistoryTurn& turn, const int* list, int count, const PacketForm& form,
                 const char* ticket, const char* window, const OperCommand& base, FanOut& out) {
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
    const FormInput in{e.record.BusAddress, ticket,  window, nullptr, nullptr, c.Language,
                       static_cast<uint16_t>(c.ShowTime & 0xFFFF), t, &turn};
    out.result = form.Build(in, &e.packet);
    if (out.result == kPacketTooLong) out.too_long = true;
    if (out.result == kTicketFormBad) ++out.bad_ticket_count;
    if (out.result == 0) ++out.count;
  }
}

// In the row history's turn: every entry in fan-out order, so each queue gets the calls in the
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

// After the turn: the lines of the fan-out's refusals and pushes.
void LogFanOut(const FanOut& f) {
  if (f.too_long) LogTextTooLong();
  for (int i = 0; i < f.bad_ticket_count; ++i) LogBadTicketForm(f.ticket);
  for (int i = 0; i < f.bad_count; ++i) LogBadGroup(f.bad_screens[i], TwpOf(f.bad_screens[i])->GroupNo);
  for (int i = 0; i < f.count; ++i) {
    const FanOutEntry& e = f.entries[i];
    if (GroupDisabled(e.group)) LogGroupDisabled(e.record.DeviceIndex, e.group);
    LogPush(e.note);
    if (e.note.Result != 0) LogNotQueued(e.group);
  }
}

int ShowOnTwpScreens(int addressed, const char* ticket, const char* window, OperCommand& record,
                     unsigned wait_ms) {
  const size_t window_chars = std::strlen(window);
  const int window_value = FieldNumber(window, static_cast<int>(window_chars)) & 0xFF;
  // A one-character window is shown after a blank; the window never exceeds its field.
  char padded[kPaddedWindowBytes];
  size_t padded_length = 0;
  if (window_chars == 1) padded[padded_length++] = ' ';
  const size_t copied = std::min(window_chars, sizeof padded - 1 - padded_length);
  std::memcpy(padded + padded_length, window, copied);
  padded[padded_length + copied] = '\0';

  int list[kTwpCount];
  const int count = ScreensForWindow(addressed, window_value, list);
  // The addressed screen alone, though not enabled: it gets the call as configured.
  if (TwpOf(list[0])->Enabled == 0) LogScreenDisabled(list[0]);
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
  fan_out.ticket = ticket;
  bool queued = false;
  {
    RowHistoryTurn turn;
    for (int i = 0; i < count; ++i) turn.AddCall(list[i], texts[i][0], texts[i][1]);
    if (form != nullptr) {
      BuildFanOut(turn, list, count, *form, ticket, padded, record, fan_out);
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

// The line of a request that could not be decoded.
void LogDecodeFailure(int decoded, const Request& r) {
  switch (decoded) {
    case kRequestFieldsPastEnd:
      LogF(kLogPdj, kCauseFieldsPastEnd.Format);
      break;
    case kRequestAddressTooLong:
      LogF(kLogPdj, kCauseAddressTooLong.Format, r.AddressLength, kMaxAddressChars);
      break;
    case kRequestUnknownType:
      LogF(kLogPdj, kCauseUnknownType.Format, r.Type - '0');
      break;
    case kRequestUnknownCommand:
      LogF(kLogPdj, kCauseUnknownCommand.Format, r.Command - '0');
      break;
    case kRequestScreenOutOfRange:
      LogF(kLogPdj, kCauseScreenOutOfRange.Format, r.Address);
      break;
    case kRequestTicketTooLong:
      LogF(kLogPdj, kCauseTicketTooLong.Format, r.TicketLength, kMaxNumberChars);
      break;
    case kRequestWindowTooLong:
      LogF(kLogPdj, kCauseWindowTooLong.Format, r.WindowLength, kMaxNumberChars);
      break;
    default:
      break;
  }
}

}  // namespace

int HandleRequest(const char* record, int length, unsigned ack_wait_ms) {
  if (record == nullptr || length < 0) {
    record = "";
    length = 0;
  }
  LogF(kLogPdj, "[Proc_OperateDevice_Socket]接收数据包：%.*s", length, record);

  Request request;
  const int decoded = DecodeRequest(record, length, &request);
  if (decoded != kRequestDecoded) {
    LogDecodeFailure(decoded, request);
    return -1;
  }

  OperCommand work{};
  work.DeviceType = static_cast<uint8_t>(request.Type - '0');
  work.SubCommand = 0;
  work.DeviceIndex = static_cast<uint8_t>(request.Screen);

  if (request.Command == kCommandStatus)
    return QueueStatusQuery(request.Screen, request.Type, work, ack_wait_ms);

  CheckGbk(request.Ticket, kCauseTicketNotGbk);
  CheckGbk(request.Window, kCauseWindowNotGbk);
  if (request.Type == kTypeLine)
    return ShowOnLineScreen(request.Screen, request.Ticket, request.Window, work, ack_wait_ms);
  return ShowOnTwpScreens(request.Screen, request.Ticket, request.Window, work, ack_wait_ms);
}

namespace {

int ServeConnection(plat::Socket s) {
  char record[kRecordBytes];
  int os_error = 0;
  const int received = RecvFrame(s, record, &os_error);
  if (received < kLengthPrefixDigits) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]接收的数据数据长度不足!%s",
         OsReason(os_error).c_str());
    return -1;
  }

  const int result = HandleRequest(record, received);

  char reply[kReplyChars + 1];
  FormatReply(result, reply);
  if (plat::SendAll(s, reply, std::strlen(reply)) != 0) {
    LogF(kLogPdj, "[Proc_OperateDevice_Socket]返回操作结果失败[%d]%s", -1, OsReason().c_str());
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
