// Fuzz target: the request handler's reading and decoding of a local request, from the raw
// record (prefix included) to the packets it queues, without sockets. The tables come from a
// small configuration that reaches every display style, a bad group, an unsupported style, a
// template that overflows and TWP fan-outs; LogLevel 2 so every log path runs. The wait for
// answers is zero, so a request that queues a packet times out at once.
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/request_protocol.h"
#include "core/device_tables.h"
#include "fuzz_support.h"
#include "core/request_message.h"
#include "handling/handler.h"
#include "handling/row_history.h"
#include "platform/platform.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

constexpr int kMaxCalls = 8;
constexpr int kPrefixChars = 4;

const char kConfig[] =
    "[Log]\r\nLogLevel=2\r\nLogSavedDays=7\r\n"
    "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=1\r\n"
    "[Wireless2]\r\nEnabled=1\r\nConnectType=1\r\nComPort=3\r\nHasWirelessACK=0\r\n"
    "[Wireless3]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.2\r\nHasWirelessACK=2\r\n"
    "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nWidth=8\r\nHeight=4\r\n"
    "ShowTicketStyle=2\r\nLanguage=3\r\nShowStyleCN=请*到#号窗口\r\nShowStyleEN=No.* to #\r\n"
    "ShowWindows=1,2,3\r\n"
    "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nWidth=40\r\nHeight=12\r\n"
    "ShowTicketStyle=2\r\nLanguage=1\r\nShowWindows=2,5\r\n"
    "[Twp3]\r\nEnabled=1\r\nGroupNo=5\r\nNoInGroup=3\r\nShowTicketStyle=1\r\nShowWindows=3,7\r\n"
    "[Twp4]\r\nEnabled=1\r\nGroupNo=3\r\nNoInGroup=4\r\nWidth=16\r\nHeight=2\r\n"
    "ShowTicketStyle=3\r\nLanguage=2\r\nShowStyleCN=*号请到#窗口办理*\r\nShowWindows=4,0,255\r\n"
    "[Twp5]\r\nEnabled=0\r\nGroupNo=1\r\nNoInGroup=5\r\nShowTicketStyle=4\r\n"
    "[Twp6]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=6\r\nWidth=31\r\nHeight=1\r\n"
    "ShowTicketStyle=2\r\nLanguage=2\r\nShowStyleEN=Ticket * window #\r\nShowWindows=9\r\n"
    "[Window1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowTicketStyle=1\r\n"
    "[Window2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nShowTicketStyle=2\r\nLanguage=3\r\n"
    "ShowStyleCN=请*号到#号窗口\r\nShowStyleEN=Please * to window #\r\n"
    "[Window3]\r\nEnabled=1\r\nGroupNo=3\r\nNoInGroup=3\r\nShowTicketStyle=3\r\n"
    "ShowStyleCN=********************************#\r\n"
    "[Window4]\r\nEnabled=1\r\nGroupNo=0\r\nNoInGroup=4\r\n"
    "[Window5]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=5\r\nShowTicketStyle=7\r\n"
    "[Window6]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=6\r\nShowTicketStyle=2\r\nLanguage=2\r\n"
    "ShowTime=5\r\nShowStyleEN=@* #\r\n";

// The screens as configured, restored before every input with a fresh row history, so that
// no input depends on the TWP rows that earlier ones left.
TwpConfig saved_twp[kTwpCount];
LineScreenConfig saved_line[kLineScreenCount];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::ResetTablesForFuzzing();
  fuzz_support::WriteFile(fuzz_support::Folder() + kConfigFileName, kConfig, sizeof kConfig - 1);
  InitializeData();
  if (DeviceTables.LogLevel != 2 || DeviceTables.Twp[0].Enabled != 1)
    fuzz_support::Fail("the fuzz configuration was not read");
  std::memcpy(saved_twp, DeviceTables.Twp, sizeof saved_twp);
  std::memcpy(saved_line, DeviceTables.Line, sizeof saved_line);
  return 0;
}

// The input is one request record, or several one after the other: a record whose 4-digit
// prefix fits the bytes that follow is cut there and handled as one connection's request, and
// the handling goes on with the rest (so TWP row history builds up over calls); the last
// record is whatever remains, prefix and length as they are.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return -1;
  std::memcpy(DeviceTables.Twp, saved_twp, sizeof saved_twp);
  std::memcpy(DeviceTables.Line, saved_line, sizeof saved_line);
  ResetRowHistory();

  size_t pos = 0;
  for (int calls = 0; calls < kMaxCalls && (pos < size || calls == 0); ++calls) {
    size_t length = size - pos;
    if (calls + 1 < kMaxCalls && length > kPrefixChars) {
      const int body = PrefixLength(reinterpret_cast<const char*>(data + pos));
      if (body > 0 && static_cast<size_t>(body) < length - kPrefixChars) length = kPrefixChars + body;
    }
    auto record = fuzz_support::ExactCopy(data + pos, length);
    pos += length;
    const int result =
        HandleRequest(reinterpret_cast<const char*>(record.get()), static_cast<int>(length), 0);
    FUZZ_CHECK(result == 0 || result == -1);

    char reply[14];
    std::memset(reply, 0x55, sizeof reply);
    FormatReply(result, reply);
    FUZZ_CHECK(std::strlen(reply) == 13);
    FUZZ_CHECK(std::memcmp(reply, "000900000001", 12) == 0);
    FUZZ_CHECK(reply[12] == (result == 0 ? '0' : '1'));

    // Rows stay terminated within their 64 bytes whatever was shown.
    {
      RowHistoryTurn turn;
      for (int t = 1; t <= kTwpCount; ++t)
        for (int r = 0; r < kTwpRows; ++r)
          FUZZ_CHECK(std::memchr(turn.Row(t, r), '\0', kRowBytes) != nullptr);
    }
  }

  // Every entry left behind is one the link would have sent and removed; its event is the
  // only one that may still be open.
  fuzz_support::DrainQueues();
  FUZZ_CHECK(plat::EventsOpen() == 0);
  fuzz_support::TrimLogs(256);
  return 0;
}
