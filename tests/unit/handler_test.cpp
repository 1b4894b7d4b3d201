// The operation request handler: requests in, queued packets, row history and replies out.
// Requests go through HandleRequest directly (copied to exact-size buffers, so over-reads
// show) and through HandleRequestConnection over a loopback pair.
#include "handling/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/accept_loop.h"
#include "core/request_protocol.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "fake_request_server.h"
#include "handling/row_history.h"
#include "link_capture.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/answers.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::Hex;
using testing_support::HexOf;

// The asterisk takes the ticket and the hash the window number. The row widths and offsets below
// count two bytes for a Chinese character, as in GBK: filled with A001 and " 7" the line is 2 + 4
// + 2 + 2 + 6 = 16 bytes.
constexpr char kTemplateCN[] = "请*到#号窗口";

// A field inside a request and the whole request carry the same 4-digit length prefix.
std::string Field(const std::string& text) { return testing_support::LengthPrefixed(text); }
// Must wrap the finished body, as the prefix counts the bytes behind it and not itself.
std::string Framed(const std::string& body) { return testing_support::LengthPrefixed(body); }

// ShowCall('3', "1", "A001", "5") gives 0025, then 3, 8, 0001 1, 0004 A001, 0001 5, 0001 1. The
// field lengths are computed from the texts, so an overlong or empty text yields a well-formed
// request and reaches the check it is meant for.
std::string ShowCall(char type, const std::string& address, const std::string& ticket,
                     const std::string& window, const std::string& style = "1") {
  return Framed(std::string(1, type) + "8" + Field(address) + Field(ticket) + Field(window) +
                Field(style));
}

// Status('3', "1") gives 0007 3 9 0001 1: a status query carries the address and no further field.
std::string Status(char type, const std::string& address) {
  return Framed(std::string(1, type) + "9" + Field(address));
}

// With the default wait of 0 an entry that waits for an answer times out at once, so tests that
// expect an answer must pass a longer wait.
int Handle(const std::string& request, unsigned wait_ms = 0) {
  // An exact-size heap copy: a read past the received text is an error under ASan.
  std::vector<char> copy(request.begin(), request.end());
  // An empty request is passed as a null pointer with length 0, which makes the handler face both
  // at the same time.
  return HandleRequest(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()),
                       wait_ms);
}

// Returns copies taken under the queue's lock, oldest entry first. They are a snapshot: later
// state changes or removals do not show in them, and an entry is removed through its SerialNo.
std::vector<OperCommand> Queued(int group) {
  OperQueue* q = QueueOf(group);
  std::lock_guard<plat::Lock> guard(q->Lock);
  return std::vector<OperCommand>(q->Slots, q->Slots + q->Length);
}

// Shows the bytes as they go on the line, with stuffing still in place; tests that read by offset
// use Unstuffed.
std::string PacketHex(const OperCommand& e) { return HexOf(e.Data, e.DataLen); }

// Offsets into a packet hold only after unstuffing, because each stuffed FF or FD takes two bytes
// and shifts what follows.
std::vector<uint8_t> Unstuffed(const OperCommand& e) {
  std::vector<uint8_t> b(e.Data, e.Data + e.DataLen);
  b.resize(UnescapeFrame(b.data(), 0, static_cast<uint32_t>(b.size())));
  return b;
}

// Does no range check: the caller's from and count must lie inside the packet, so a test fed a
// wrong length byte reads beyond it.
std::string Bytes(const std::vector<uint8_t>& b, size_t from, size_t count) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, count);
}

// The text of a sub-command text packet (length at bytes 18-19, text from byte 21).
std::string SubCommandText(const OperCommand& e) {
  const std::vector<uint8_t> b = Unstuffed(e);
  // The length is stored high byte first: a 20-byte row has 00 14 here.
  return Bytes(b, 21, static_cast<size_t>(b[18] << 8 | b[19]));
}

// The second text stays empty unless count is 2.
struct TwpTexts {
  uint8_t count, mode;
  std::string first, second;
};

TwpTexts TwpTextsOf(const OperCommand& e) {
  const std::vector<uint8_t> b = Unstuffed(e);
  TwpTexts t{b[8], b[9], {}, {}};
  // The first text's length is in bytes 17 and 18, high byte first, and its text starts at 19. The
  // second follows directly: with a first text of 32 bytes its length is at 51 and 52 and its text
  // starts at 53.
  const size_t f = static_cast<size_t>(b[17] << 8 | b[18]);
  t.first = Bytes(b, 19, f);
  if (t.count == 2) t.second = Bytes(b, 21 + f, static_cast<size_t>(b[19 + f] << 8 | b[20 + f]));
  return t;
}

// Keeps the queue order, so comparing the result with a literal list checks the order of the
// packets as well as which screens got one. The numbers are table indexes, not bus addresses.
std::vector<int> Indexes(const std::vector<OperCommand>& entries) {
  std::vector<int> out;
  for (const OperCommand& e : entries) out.push_back(e.DeviceIndex);
  return out;
}

// Reads the files again on each call and returns the whole text, earlier lines included; LogSince
// cuts it down to one call.
std::string PdjLog() { return testing_support::LogFilesOf(LogFolder(), "PDJ"); }

// Every screen's rows of history.
std::vector<std::string> AllRows() {
  // Rows are listed screen by screen in a fixed order, so two such lists can be compared position
  // by position.
  std::vector<std::string> rows;
  for (int t = 1; t <= kTwpCount; ++t)
    for (int r = 0; r < kTwpRows; ++r) rows.push_back(RowHistoryRow(t, r));
  return rows;
}

// The screen tables and the row history, to tell that a refused request touched no record.
struct Screens {
  // The copies are taken when the object is constructed, so it must be created after the screens
  // are set up and before the request is handled.
  std::vector<TwpConfig> twp{DeviceTables.Twp, DeviceTables.Twp + kTwpCount};
  std::vector<LineScreenConfig> line{DeviceTables.Line, DeviceTables.Line + kLineScreenCount};
  std::vector<std::string> rows = AllRows();
  bool Unchanged() const {
    // Compares the tables byte for byte, so a change to any field shows, not just to those a test
    // thinks of.
    return std::memcmp(twp.data(), DeviceTables.Twp, sizeof DeviceTables.Twp) == 0 &&
           std::memcmp(line.data(), DeviceTables.Line, sizeof DeviceTables.Line) == 0 &&
           rows == AllRows();
  }
};

// A text longer than the width is returned uncut; the guard keeps the unsigned subtraction from
// wrapping.
std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Plays the controller and the reply matching for one group: every queued entry that a
// handler waits for gets `state` and its event is signalled.
class Answerer {
 public:
  // The thread starts in the constructor's body, after all members are initialised; thread_ is
  // also declared last, so Run finds a ready stop flag and list.
  Answerer(int group, uint8_t state) : group_(group), state_(state) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Answerer() { Join(); }
  // May be called twice: the destructor calls it again after a test's own Join, and the joinable
  // check turns that into a no-op.
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The entries answered, as they were queued. Call after Join.
  const std::vector<OperCommand>& seen() const { return seen_; }

 private:
  void Run() {
    // Gives up by itself after 1000 rounds of about 5 ms, roughly 5 seconds, so a handler that
    // queues nothing cannot keep the thread running.
    for (int i = 0; i < 1000 && !stop_; ++i) {
      {
        OperQueue* q = QueueOf(group_);
        std::lock_guard<plat::Lock> guard(q->Lock);
        for (int k = 0; k < q->Length; ++k) {
          OperCommand& e = q->Slots[k];
          // An entry's state changes when it is answered, so this test also prevents a second
          // answer while the handler has yet to remove it.
          if (e.WaitAck != 1 || e.State != kStateQueued) continue;
          // Copied before the state is changed: the tests see the entry as the handler queued it.
          seen_.push_back(e);
          // The state is set before the event is signalled, both under the queue's lock, so the
          // woken handler finds the final state.
          e.State = state_;
          plat::EventSignal(e.Event);
        }
      }
      plat::SleepMs(5);
    }
  }

  int group_;
  uint8_t state_;
  std::atomic<bool> stop_{false};
  std::vector<OperCommand> seen_;
  std::thread thread_;
};

class HandlerTest : public testing_support::TablesFixture {
 protected:

  // Rebuilds the entry from zero, so nothing set by an earlier case survives, and returns a
  // reference for changing single fields. A row holds two bytes per unit of width: width 8 gives
  // 16-byte rows. Calling it also blanks the row history, so it must not be used between two calls
  // whose rows are to be compared.
  static TwpConfig& SetTwp(int t, int group, int no, int style, std::vector<int> windows = {},
                           int width = 8, int height = 2) {
    TwpConfig& c = *TwpOf(t);
    c = TwpConfig{};
    c.Enabled = 1;
    c.GroupNo = static_cast<uint8_t>(group);
    c.NoInGroup = static_cast<uint8_t>(no);
    c.Width = static_cast<uint8_t>(width);
    c.Height = static_cast<uint8_t>(height);
    c.ShowTicketStyle = static_cast<uint8_t>(style);
    c.Language = 1;
    std::snprintf(c.ShowStyleCN, sizeof c.ShowStyleCN, "%s", kTemplateCN);
    std::snprintf(c.ShowStyleEN, sizeof c.ShowStyleEN, "*");
    ResetRowHistory();  // blank rows of the new width
    c.ShowTime = 0x1234;
    // Entries not filled here stay 0, meaning no window. The list must not be longer than the
    // table's ShowWindows array.
    for (size_t i = 0; i < windows.size(); ++i) c.ShowWindows[i] = static_cast<uint8_t>(windows[i]);
    return c;
  }

  // Line screens have no row history to blank. Their English template differs from the TWP one,
  // "No.* #" against "*", so it contains the window number too.
  static LineScreenConfig& SetLine(int k, int group, int no, int style) {
    LineScreenConfig& c = *LineOf(k);
    c = LineScreenConfig{};
    c.Enabled = 1;
    c.GroupNo = static_cast<uint8_t>(group);
    c.NoInGroup = static_cast<uint8_t>(no);
    c.Width = 8;
    c.Height = 1;
    c.ShowTicketStyle = static_cast<uint8_t>(style);
    c.Language = 1;
    std::snprintf(c.ShowStyleCN, sizeof c.ShowStyleCN, "%s", kTemplateCN);
    std::snprintf(c.ShowStyleEN, sizeof c.ShowStyleEN, "No.* #");
    c.ShowTime = 0x1234;
    return c;
  }

  // Only the value 1 makes a show call wait for the answer to its last packet; status queries wait
  // whatever is set here.
  static void SetAck(int group, uint8_t ack) { WirelessOf(group)->HasWirelessACK = ack; }

};

// ---------------------------------------------------------------------------------------------
// Packets for one screen

TEST_F(HandlerTest, LineScreenNumberPacket) {
  // Table index 2 and number 3 in the group differ on purpose: the bus address C3 is C0 plus the
  // number in the group, while DeviceIndex keeps the table index.
  SetLine(2, 1, 3, 1);
  ASSERT_EQ(Handle("0025" "2" "8" "0001" "2" "0004" "A001" "0001" "5" "0001" "1"), 0);
  const auto q = Queued(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(PacketHex(q[0]), "C3 21 01 01 05 00 05 05 01 41 00 01 A6 FF FF");
  EXPECT_EQ(q[0].Command, 0x05);
  EXPECT_EQ(q[0].SubCommand, 0);
  EXPECT_EQ(q[0].DeviceType, 2);
  EXPECT_EQ(q[0].DeviceIndex, 2);
  EXPECT_EQ(q[0].BusAddress, 0xC3);
  // The group does not acknowledge, so the entry is left for the link to send and nobody waits for
  // it.
  EXPECT_EQ(q[0].WaitAck, 0);
  EXPECT_EQ(q[0].State, kStateQueued);
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]接收数据包："
                           "0025" "2" "8" "0001" "2" "0004" "A001" "0001" "5" "0001" "1"),
            std::string::npos);
}

// Language 1 sends the Chinese text, 2 the English one and 0 both, which makes count 2 and mode 3.
TEST_F(HandlerTest, LineScreenTextPacketsFollowTheLanguage) {
  struct Case {
    uint8_t language;
    uint8_t count, mode;
    std::string first, second;
  } cases[] = {
      {1, 1, 0, "请A001到5号窗口", ""},
      {2, 1, 0, "No.A001 5", ""},
      {0, 2, 3, "请A001到5号窗口", "No.A001 5"},
  };
  for (const Case& c : cases) {
    SetLine(1, 2, 1, 2).Language = c.language;
    ASSERT_EQ(Handle(ShowCall('2', "1", "A001", "5")), 0);
    const auto q = Queued(2);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].Command, 0xA1);
    const auto b = Unstuffed(q[0]);
    EXPECT_EQ(b[0], 0xC1);
    EXPECT_EQ(b[8], c.count);
    EXPECT_EQ(b[9], c.mode);
    EXPECT_EQ(b[12] << 8 | b[13], 0x1234);
    // On line screens a text length is a single byte, unlike the two bytes on TWP screens. The
    // Chinese text here is 15 bytes from offset 18, so the second length is at 33 and the second
    // text starts at 34.
    EXPECT_EQ(Bytes(b, 18, b[17]), c.first);
    if (c.count == 2) {
      EXPECT_EQ(Bytes(b, 19 + b[17], b[18 + b[17]]), c.second);
    }
    int32_t state = -1;
    // Empties the queue again, since the next case expects to find exactly one entry.
    PopupOperCommand(2, q[0].SerialNo, &state);
  }
}

TEST_F(HandlerTest, StatusQueryAlwaysWaitsAndIsAnsweredByTheController) {
  SetTwp(1, 1, 1, 1);  // the group does not acknowledge, but a status query waits anyway
  Answerer controller(1, kStateAnswered);
  // The 5000 ms are an upper bound: the handler returns as soon as the Answerer signals its entry.
  EXPECT_EQ(Handle("0007" "3" "9" "0001" "1", 5000), 0);
  // Joining first is what makes reading the list valid, as the thread appends to it without a lock
  // of its own.
  controller.Join();
  ASSERT_EQ(controller.seen().size(), 1u);
  const OperCommand& e = controller.seen()[0];
  EXPECT_EQ(PacketHex(e), "E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF");
  EXPECT_EQ(e.Command, 0x1A);
  EXPECT_EQ(e.WaitAck, 1);
  EXPECT_EQ(e.DeviceType, 3);
  EXPECT_TRUE(Queued(1).empty());  // removed by the handler
}

TEST_F(HandlerTest, StatusQueryForALineScreen) {
  SetLine(4, 3, 2, 1);
  Answerer controller(3, kStateAnswered);
  EXPECT_EQ(Handle(Status('2', "4"), 5000), 0);
  controller.Join();
  ASSERT_EQ(controller.seen().size(), 1u);
  // The address C2 comes from number 2 in group 3, while the entry still names table index 4.
  EXPECT_EQ(controller.seen()[0].BusAddress, 0xC2);
  EXPECT_EQ(controller.seen()[0].DeviceIndex, 4);
}

// ---------------------------------------------------------------------------------------------
// The wait for the last packet

TEST_F(HandlerTest, AWaitWithoutAnswerTimesOutAndRemovesTheEntry) {
  // Nobody answers and the wait is 0, so the handler gives up at once. It must take its entry out
  // itself, because an entry with WaitAck 1 is left to its waiter.
  SetTwp(1, 1, 1, 1);
  EXPECT_EQ(Handle("0007" "3" "9" "0001" "1", 0), -1);
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]设备操作执行超时，队列流水号[1]"),
            std::string::npos);
}

TEST_F(HandlerTest, ASendFailureReportedToTheWaiterIsAFailure) {
  SetTwp(1, 1, 1, 1);
  SetAck(1, 1);
  // The entry is signalled just as for a good answer; the handler tells failure from success by
  // the State it finds after waking.
  Answerer controller(1, kStateSendFailed);
  EXPECT_EQ(Handle(ShowCall('3', "1", "A001", "5"), 5000), -1);
  controller.Join();
  EXPECT_EQ(controller.seen().size(), 1u);
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]设备操作发送失败，队列流水号[1]"),
            std::string::npos);
}

// A full queue drops a waiting handler's entry: the handler wakes at once and answers by the
// State the entry had then; one already answered was shown.
TEST_F(HandlerTest, AnEntryDroppedFromAFullQueueIsAnsweredByItsLastState) {
  struct Case {
    uint8_t state;
    int result;
    bool logged;  // the "cleared from the queue" line
  };
  // Queued and sent both mean that no answer came, so they fail and are logged. Answered counts as
  // success even though the entry is gone.
  const Case cases[] = {
      {kStateQueued, -1, true}, {kStateSent, -1, true}, {kStateAnswered, 0, false}};
  SetTwp(1, 1, 1, 1);
  uint32_t serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // 99 is none of the expected results, so a handler that did not finish cannot pass for a
    // success.
    std::atomic<int> result{99};
    // Joined however the case ends: the handler gives up after its 5 s wait at the latest.
    std::jthread handler([&] { result = Handle(Status('3', "1"), 5000); });
    // Once the handler's entry is queued, give it its state (without waking the handler) and
    // fill the queue past its 200 slots.
    for (int i = 0; i < 500 && Queued(1).empty(); ++i) plat::SleepMs(5);
    {
      OperQueue* q = QueueOf(1);
      std::lock_guard<plat::Lock> guard(q->Lock);
      ASSERT_EQ(q->Length, 1);
      // Remembered now because the entry is gone when the expected log line is built.
      serial = q->Slots[0].SerialNo;
      q->Slots[0].State = c.state;
    }
    // One entry is already queued, so 200 more make 201 for 200 slots: the last push forces out
    // the oldest entry, the one the handler waits for. The fillers have no waiter.
    for (int i = 0; i < kQueueSlots; ++i) {
      OperCommand filler{};
      filler.WaitAck = 0;
      ASSERT_EQ(PushOperCommand(1, &filler), 0);
    }
    // The result and the log line are final only once the handler's thread has ended.
    handler.join();
    EXPECT_EQ(result.load(), c.result);
    char line[128];
    std::snprintf(line, sizeof line,
                  "[Proc_OperateDevice_Socket]设备操作已被清出队列，队列流水号[%d]",
                  static_cast<int>(serial));
    EXPECT_EQ(PdjLog().find(line) != std::string::npos, c.logged);
    testing_support::DrainQueues();
  }
  // The handlers' events are closed; TearDown counts them.
}

// A truth test on the field would wait here, with no one to answer; the expected 0 comes back
// without a wait despite the 5000 ms allowed.
TEST_F(HandlerTest, HasWirelessAckOtherThanZeroOrOneMeansNobodyWaits) {
  SetTwp(1, 1, 1, 1);
  SetAck(1, 2);
  EXPECT_EQ(Handle(ShowCall('3', "1", "A001", "5"), 5000), 0);
  const auto q = Queued(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].WaitAck, 0);  // the link removes it after sending
}

// ---------------------------------------------------------------------------------------------
// TWP fan-out

TEST_F(HandlerTest, FanOutReachesEveryEnabledScreenOfTheWindowInTableOrder) {
  // Window 5 is listed by screens 2, 5 and 7; screen 3 lists only 9 and screen 4 is disabled.
  // Screen 7 has it as its fifth entry, so the search must go past the first ones.
  SetTwp(2, 1, 2, 1, {9, 5});
  SetTwp(3, 1, 3, 1, {9});
  SetTwp(4, 1, 4, 1, {5}).Enabled = 0;
  SetTwp(5, 1, 5, 1, {5});
  SetTwp(7, 2, 7, 1, {1, 2, 3, 4, 5});
  ASSERT_EQ(Handle("0025" "3" "8" "0001" "5" "0004" "A001" "0001" "5" "0001" "1"), 0);
  const auto g1 = Queued(1);
  const auto g2 = Queued(2);
  EXPECT_EQ(Indexes(g1), (std::vector<int>{2, 5}));
  EXPECT_EQ(Indexes(g2), (std::vector<int>{7}));
  ASSERT_EQ(g1.size(), 2u);
  ASSERT_EQ(g2.size(), 1u);
  // The three packets differ in the address and, through it, in the checksum: from E2 to E5 the
  // XOR changes by 07, turning 85 into 82.
  EXPECT_EQ(PacketHex(g1[0]), "E2 21 01 01 07 00 05 05 01 41 00 01 85 FF FF");
  EXPECT_EQ(PacketHex(g1[1]), "E5 21 01 01 07 00 05 05 01 41 00 01 82 FF FF");
  EXPECT_EQ(PacketHex(g2[0]), "E7 21 01 01 07 00 05 05 01 41 00 01 80 FF FF");
  for (const auto& e : {g1[0], g1[1], g2[0]}) {
    EXPECT_EQ(e.Command, 0x07);
    EXPECT_EQ(e.DeviceType, 3);
    EXPECT_EQ(e.WaitAck, 0);
  }
}

// The addressed screen is the fallback when the window matches nobody, and it gets its packet even
// though it is disabled.
TEST_F(HandlerTest, TheAddressedScreenAloneWhenNoScreenShowsTheWindow) {
  SetTwp(2, 1, 2, 1, {5});
  SetTwp(3, 1, 3, 1, {4}).Enabled = 0;  // addressed, disabled, window not listed
  ASSERT_EQ(Handle(ShowCall('3', "3", "A001", "9")), 0);
  const auto q = Queued(1);
  EXPECT_EQ(Indexes(q), (std::vector<int>{3}));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].BusAddress, 0xE3);
}

// The window decides, not the address: screen 3 is addressed but lists window 4, so just screen 2
// gets a packet.
TEST_F(HandlerTest, TheAddressedScreenIsLeftOutWhenOthersShowTheWindow) {
  SetTwp(2, 1, 2, 1, {5});
  SetTwp(3, 1, 3, 1, {4});
  ASSERT_EQ(Handle(ShowCall('3', "3", "A001", "5")), 0);
  EXPECT_EQ(Indexes(Queued(1)), (std::vector<int>{2}));
}

TEST_F(HandlerTest, WindowValueZeroMatchesNoEmptyEntry) {
  for (int t = 1; t <= kTwpCount; ++t) SetTwp(t, 1, t, 1, {3});  // the other 30 entries are 0
  // None of these is a usable window: 0 itself, 256, whose low byte is 0, and a text without
  // digits. Matched against the zero entries, any of them would reach all the screens instead of
  // the addressed one.
  for (const char* window : {"0", "256", "abc"}) {
    ASSERT_EQ(Handle(ShowCall('3', "6", "A001", window)), 0) << window;
    const auto q = Queued(1);
    EXPECT_EQ(Indexes(q), (std::vector<int>{6})) << window;
    for (const auto& e : q) {
      int32_t state = -1;
      PopupOperCommand(1, e.SerialNo, &state);
    }
  }
}

// The group acknowledges, but just the last screen in table order gets WaitAck 1. The reply
// therefore speaks for screen 3, and the packets of screens 1 and 2 are queued without anybody
// waiting.
TEST_F(HandlerTest, FanOutWaitsOnlyForTheLastScreen) {
  SetAck(1, 1);
  SetTwp(1, 1, 1, 1, {5});
  SetTwp(2, 1, 2, 1, {5});
  SetTwp(3, 1, 3, 1, {5});
  Answerer controller(1, kStateAnswered);
  EXPECT_EQ(Handle(ShowCall('3', "1", "A001", "5"), 5000), 0);
  controller.Join();
  ASSERT_EQ(controller.seen().size(), 1u);
  EXPECT_EQ(controller.seen()[0].DeviceIndex, 3);
  // The first two stay for the link, which removes them after sending (WaitAck 0).
  const auto q = Queued(1);
  EXPECT_EQ(Indexes(q), (std::vector<int>{1, 2}));
  for (const auto& e : q) EXPECT_EQ(e.WaitAck, 0);
}

// The result follows the last screen of the fan-out. Screens 2, 5 and 7 match; 5 gets its packet,
// yet the call fails because 7, in group 5, has no queue. Once 7 is in group 2 the same call
// succeeds, although screen 2 is still without a valid group.
TEST_F(HandlerTest, AScreenOutsideTheFourGroupsGetsNoPacket) {
  SetTwp(2, 0, 2, 1, {5});
  SetTwp(5, 1, 5, 1, {5});
  SetTwp(7, 5, 7, 1, {5});
  // The last screen of the list has no queue: the reply is a failure.
  EXPECT_EQ(Handle(ShowCall('3', "5", "A001", "5")), -1);
  EXPECT_EQ(Indexes(Queued(1)), (std::vector<int>{5}));
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]设备[7]所在组号[5]不合法"), std::string::npos);
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]设备[2]所在组号[0]不合法"), std::string::npos);
  // With a last screen that has a queue the call succeeds.
  TwpOf(7)->GroupNo = 2;
  EXPECT_EQ(Handle(ShowCall('3', "5", "A002", "5")), 0);
  EXPECT_EQ(Indexes(Queued(2)), (std::vector<int>{7}));
}

// ---------------------------------------------------------------------------------------------
// Texts and row history

TEST_F(HandlerTest, TheWindowNumberIsPaddedOnTwpScreensOnly) {
  // Width 10 makes rows of 20 bytes. The one-digit window becomes " 7" on the TWP screen, so the
  // text is 16 bytes and four blanks follow; the line screen gets the bare 7 and no padding.
  SetTwp(1, 1, 1, 3, {}, 10);
  SetLine(1, 1, 1, 3);
  ASSERT_EQ(Handle(ShowCall('3', "1", "A001", "7")), 0);
  ASSERT_EQ(Handle(ShowCall('2', "1", "A001", "7")), 0);
  const auto q = Queued(1);
  ASSERT_EQ(q.size(), 2u);
  // Row 22 is the newest Chinese row and 23 the newest English one. The packet must carry the same
  // text as the row.
  EXPECT_EQ(RowHistoryRow(1, 22), Padded("请A001到 7号窗口", 20));
  EXPECT_EQ(SubCommandText(q[0]), Padded("请A001到 7号窗口", 20));
  EXPECT_EQ(Unstuffed(q[0])[10], 7);  // kind byte of a TWP screen
  EXPECT_EQ(q[0].Command, 0x1B);
  EXPECT_EQ(q[0].SubCommand, 0x22);
  EXPECT_EQ(SubCommandText(q[1]), "请A001到7号窗口");
  EXPECT_EQ(Unstuffed(q[1])[10], 2);
}

TEST_F(HandlerTest, TemplateFilling) {
  struct Case {
    const char* ticket;
    const char* window;
    const char* twp_row;
    const char* line_text;
  } cases[] = {
      {"A#1", "7", "请A 71到 7号窗口", "请A71到7号窗口"},  // '*' first, so a '#' of the ticket is filled too
      {"A001", "12", "请A001到12号窗口", "请A001到12号窗口"},
  };
  // With ticket "A#1" and window 7 the first step gives "请A#1到#号窗口"; the second replaces both
  // hashes, by " 7" on the TWP screen and by "7" on the line screen.
  SetTwp(1, 1, 1, 3, {}, 10);
  SetLine(1, 1, 1, 3);
  for (const Case& c : cases) {
    ASSERT_EQ(Handle(ShowCall('3', "1", c.ticket, c.window)), 0);
    ASSERT_EQ(Handle(ShowCall('2', "1", c.ticket, c.window)), 0);
    const auto q = Queued(1);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(SubCommandText(q[0]), Padded(c.twp_row, 20)) << c.ticket;
    EXPECT_EQ(SubCommandText(q[1]), c.line_text) << c.ticket;
    for (const auto& e : q) {
      int32_t state = -1;
      PopupOperCommand(1, e.SerialNo, &state);
    }
  }
}

// A call writes its pair into rows 22 (Chinese) and 23 (English) after the older pairs have moved
// up by two, so A001 ends in 20 and 21. The packet joins as many rows as the screen is high,
// newest first, which is the opposite of the row numbering.
TEST_F(HandlerTest, RowHistoryNewestCallFirst) {
  TwpConfig& c = SetTwp(1, 1, 1, 2, {}, 8, 2);
  c.Language = 0;
  ASSERT_EQ(Handle(ShowCall('3', "1", "A001", "7")), 0);
  ASSERT_EQ(Handle(ShowCall('3', "1", "A002", "7")), 0);
  const std::string blank(16, ' ');
  EXPECT_EQ(RowHistoryRow(1, 22), "请A002到 7号窗口");
  EXPECT_EQ(RowHistoryRow(1, 23), Padded("A002", 16));
  EXPECT_EQ(RowHistoryRow(1, 20), "请A001到 7号窗口");
  EXPECT_EQ(RowHistoryRow(1, 21), Padded("A001", 16));
  for (int r = 0; r < 20; ++r) EXPECT_EQ(RowHistoryRow(1, r), blank) << r;

  const auto q = Queued(1);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].Command, 0xA2);
  const TwpTexts t = TwpTextsOf(q[1]);
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.mode, 5);
  EXPECT_EQ(t.first, "请A002到 7号窗口" "请A001到 7号窗口");
  EXPECT_EQ(t.second, Padded("A002", 16) + Padded("A001", 16));
  const TwpTexts first_call = TwpTextsOf(q[0]);
  // The first packet's second line is blank: at that time row 20 had not been written. The packet
  // holds the history as it was when queued, not as it is now.
  EXPECT_EQ(first_call.first, "请A001到 7号窗口" + blank);
  const auto b = Unstuffed(q[1]);
  // Byte 12 is the high byte; 0x1234 has two different bytes, so a swapped order would show.
  EXPECT_EQ(b[12] << 8 | b[13], 0x1234);
}

TEST_F(HandlerTest, TwpTextsFollowTheLanguage) {
  for (uint8_t language : {1, 2}) {
    // Setting the screen up again in each round also blanks the history and gives height 1, so the
    // packet is a single row of 16 bytes.
    TwpConfig& c = SetTwp(1, 1, 1, 2, {}, 8, 1);
    c.Language = language;
    ASSERT_EQ(Handle(ShowCall('3', "1", "A001", "7")), 0);
    const auto q = Queued(1);
    ASSERT_EQ(q.size(), 1u);
    const TwpTexts t = TwpTextsOf(q[0]);
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(t.mode, 0);
    EXPECT_EQ(t.first, language == 1 ? "请A001到 7号窗口" : Padded("A001", 16));
    int32_t state = -1;
    PopupOperCommand(1, q[0].SerialNo, &state);
  }
}

// With an empty ticket the English template "*" fills to nothing, and an empty text does not
// overwrite its row: after the shift A001 stands in both 21 and 23. The Chinese text still has
// words of its own, 12 bytes and four blanks, and replaces its row. Both rows are kept up although
// the language is Chinese only.
TEST_F(HandlerTest, AnEmptyTextLeavesThePreviousLineInItsRow) {
  SetTwp(1, 1, 1, 2, {}, 8, 2);
  ASSERT_EQ(Handle(ShowCall('3', "1", "A001", "7")), 0);
  ASSERT_EQ(Handle(ShowCall('3', "1", "", "7")), 0);
  EXPECT_EQ(RowHistoryRow(1, 23), Padded("A001", 16));
  EXPECT_EQ(RowHistoryRow(1, 21), Padded("A001", 16));
  EXPECT_EQ(RowHistoryRow(1, 22), "请到 7号窗口" + std::string(4, ' '));
}

// Width 40 would mean 80 bytes, but a row holds at most 63: the 60-character text gets three
// blanks, not twenty. The English template shows that each asterisk is filled, giving A001, " 7"
// and A001.
TEST_F(HandlerTest, RowsOfAScreenWiderThan31HoldAt63Bytes) {
  TwpConfig& c = SetTwp(1, 1, 1, 3, {}, 40, 1);
  std::snprintf(c.ShowStyleCN, sizeof c.ShowStyleCN, "%s", std::string(60, 'x').c_str());
  std::snprintf(c.ShowStyleEN, sizeof c.ShowStyleEN, "*#*");
  ASSERT_EQ(Handle(ShowCall('3', "1", "A001", "7")), 0);
  EXPECT_EQ(RowHistoryRow(1, 22), std::string(60, 'x') + "   ");
  EXPECT_EQ(RowHistoryRow(1, 23), Padded("A001 7A001", 63));
}

// kThreads threads at once, each making kCalls calls of window 7 with tickets of its own
// (thread t calls A0t0 to A0t9 in that order); returns when all have finished.
constexpr int kThreads = 6;
// With 6 threads this makes 60 calls, which fit into a queue of 200 slots even when each call
// queues two packets for one group, as in the fan-out test below.
constexpr int kCalls = 10;
void CallFromThreads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        char ticket[8];
        // The numbers t * kCalls + i do not overlap: thread 2 uses A020 to A029, and the last
        // ticket is A059. So a ticket identifies its call.
        std::snprintf(ticket, sizeof ticket, "A%03d", t * kCalls + i);
        EXPECT_EQ(Handle(ShowCall('3', "1", ticket, "7")), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(HandlerTest, ConcurrentCallsKeepTheirHistoryAndQueueOrderTogether) {
  TwpConfig& c = SetTwp(1, 1, 1, 2, {}, 8, 2);
  c.Language = 0;
  CallFromThreads();
  // Each pair of rows belongs to one call.
  for (int r = 0; r < kTwpRows; r += 2) {
    // The ticket sits at bytes 2 to 5 of the Chinese row, behind one two-byte character, and at 0
    // to 3 of the English row. Sixty calls have overwritten the blank rows long before, so there
    // is a ticket in each.
    EXPECT_EQ(RowHistoryRow(1, r).substr(2, 4), RowHistoryRow(1, r + 1).substr(0, 4)) << r;
  }
  // Each packet's older line is the newer line of the packet queued before it.
  const auto q = Queued(1);
  ASSERT_EQ(q.size(), static_cast<size_t>(kThreads * kCalls));
  for (size_t i = 1; i < q.size(); ++i) {
    const TwpTexts before = TwpTextsOf(q[i - 1]);
    const TwpTexts now = TwpTextsOf(q[i]);
    // With 16-byte rows, substr(16) is the older line and the first 16 bytes are the newer one.
    // The chain breaks if a second call can write the history or queue its packet between one
    // call's history write and its push.
    EXPECT_EQ(now.first.substr(16), before.first.substr(0, 16)) << i;
    EXPECT_EQ(now.second.substr(16), before.second.substr(0, 16)) << i;
  }
  // The last packet queued must also be the last one to have written the history.
  EXPECT_EQ(TwpTextsOf(q.back()).first, RowHistoryRow(1, 22) + RowHistoryRow(1, 20));
}

// Fan-outs over two groups, from many threads at once: every queue has the calls in the order
// they wrote the history.
TEST_F(HandlerTest, ConcurrentFanOutsReachEveryGroupInTheOrderOfTheirHistory) {
  // Screens 1 and 3 share group 1 and screen 2 is alone in group 2, so one call pushes into two
  // queues. Language 1 puts just the Chinese rows into the packets.
  for (int t : {1, 2, 3}) SetTwp(t, t == 2 ? 2 : 1, t, 2, {7}, 8, 2).Language = 1;
  CallFromThreads();
  // The newest row of each packet names its call.
  auto calls_of = [](int group, int screen) {
    std::vector<std::string> out;
    for (const OperCommand& e : Queued(group)) {
      if (e.DeviceIndex == screen) out.push_back(TwpTextsOf(e).first.substr(0, 16));
    }
    return out;
  };
  const std::vector<std::string> first = calls_of(1, 1);
  ASSERT_EQ(first.size(), static_cast<size_t>(kThreads * kCalls));
  // Screen 1's sequence is the reference: were the pushes to the two groups not ordered together,
  // two calls could appear as A, B in one queue and B, A in the other.
  EXPECT_EQ(calls_of(2, 2), first);
  EXPECT_EQ(calls_of(1, 3), first);
  // Within a group, each call's entries stay together in table order.
  const auto q1 = Queued(1);
  // Group 1 holds two entries per call, 120 in all, so they are checked in pairs: screen 1, then
  // screen 3.
  for (size_t i = 0; i + 1 < q1.size(); i += 2) {
    EXPECT_EQ(q1[i].DeviceIndex, 1) << i;
    EXPECT_EQ(q1[i + 1].DeviceIndex, 3) << i;
  }
}

// A line that does not drain (group 1's write waits for ever) holds up no call: a call for its
// own group is queued at once, and a call shown by both groups, as well as one for group 2
// alone, are queued and answered while the write still waits.
TEST_F(HandlerTest, ALineThatDoesNotDrainHoldsUpNoCall) {
  SetTwp(1, 1, 1, 1, {5});
  SetTwp(2, 2, 1, 1, {5});
  // Only group 2 acknowledges. A call whose last screen is in group 2 waits for the Answerer,
  // while one ending in group 1 returns as soon as it is queued.
  SetAck(2, 1);
  testing_support::StalledLink stalled;
  ASSERT_TRUE(stalled.ok());
  // Gives the writer something to send: a frame for group 1 is queued before ReturnOperMsg runs.
  testing_support::Queue(1, testing_support::MakeFrame(0xE1, 0x21, kCmdTwpNumber, {1}));
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    ReturnOperMsg(stalled.link(), 1);
    writer_done = true;
  });
  plat::SleepMs(100);  // the write has begun and cannot end

  std::atomic<int> results[3] = {99, 99, 99};
  std::atomic<int> finished{0};
  std::thread calls;
  {
    // Declared outside the calls thread and joined after it, so it keeps answering for group 2
    // until the last call has returned.
    Answerer group2(2, kStateAnswered);
    calls = std::thread([&] {
      // Window 5 is listed by screens 1 and 2; the last is 2, in group 2, so this call queues for
      // the blocked group and still gets its answer. No screen lists window 9, so the next two
      // calls reach the addressed screen alone.
      results[0] = Handle(ShowCall('3', "1", "A001", "5"), 3000);  // both groups
      results[1] = Handle(ShowCall('3', "1", "A002", "9"), 3000);  // group 1 alone
      results[2] = Handle(ShowCall('3', "2", "A003", "9"), 3000);  // group 2 alone
      finished = 1;
    });
    // Bounded: a driver that couples them is released below, not hung.
    for (int i = 0; i < 800 && finished == 0; ++i) plat::SleepMs(5);
    EXPECT_EQ(finished.load(), 1) << "a call waited for group 1's line";
    // Shows that the calls really finished while the write was blocked; without this check a link
    // that did not stall would let the test pass for nothing.
    EXPECT_FALSE(writer_done.load()) << "the write was expected to wait for its line";
    // The release must come before both joins, because the writer, and a call that depended on it,
    // could not end otherwise.
    stalled.Release();
    calls.join();
  }
  writer.join();
  for (const auto& r : results) EXPECT_EQ(r.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Refused requests: reply "1", a log line, nothing queued, no row touched

struct Refusal {
  const char* name;
  std::string request;
  const char* message;  // expected in the PDJ log
};
// Case names in test listings instead of raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Inherits the tables fixture, so each refusal starts with its own setup and the SetTwp and
// SetLine helpers.
class HandlerRefusalTest : public HandlerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HandlerRefusalTest, RepliesFailureAndTouchesNothing) {
  const Refusal& r = GetParam();
  // All screens are enabled, show window 5 and have a valid group. A request that slipped past its
  // check would thus find a queue and leave an entry, instead of failing for some other reason.
  for (int t = 1; t <= kTwpCount; ++t) SetTwp(t, 1, t, 1, {5});
  for (int k = 1; k <= kLineScreenCount; ++k) SetLine(k, 1, k, 1);
  // Taken after the setup above, which itself changes the tables and blanks the rows.
  const Screens before;
  EXPECT_EQ(Handle(r.request), -1);
  for (int g = 1; g <= kGroupCount; ++g) EXPECT_TRUE(Queued(g).empty()) << g;
  EXPECT_TRUE(before.Unchanged());
  EXPECT_NE(PdjLog().find(r.message), std::string::npos) << PdjLog();
}

const std::string kLongTicket = "A00000001";  // 9 characters, the most a ticket may have

// Most cases carry a correct outer length, so that one inner field is at fault: TicketPastTheEnd
// states 0009 for the four bytes A001. Address512 and Ticket10 lie one above the accepted 511 and
// 9. NoRequest goes in as a null pointer with length 0. The names become part of the test names,
// so they are limited to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, HandlerRefusalTest,
    ::testing::Values(
        Refusal{"DeviceType4", ShowCall('4', "1", "A001", "5"), "设备类型[4]不支持"},
        Refusal{"Command7", "0007" "3" "7" "0001" "1", "操作命令[7]不支持"},
        Refusal{"TwpScreen0", ShowCall('3', "0", "A001", "5"), "设备地址[0]超出范围"},
        Refusal{"TwpScreen13", ShowCall('3', "13", "A001", "5"), "设备地址[13]超出范围"},
        Refusal{"TwpScreenNegative", Status('3', "-1"), "设备地址[-1]超出范围"},
        Refusal{"TwpScreenLetters", ShowCall('3', "x", "A001", "5"), "设备地址[x]超出范围"},
        Refusal{"EmptyAddress", Status('3', ""), "设备地址[]超出范围"},
        Refusal{"LineScreen32", ShowCall('2', "32", "A001", "5"), "设备地址[32]超出范围"},
        Refusal{"LineScreen0", Status('2', "0"), "设备地址[0]超出范围"},
        Refusal{"LettersPrefix", "abcd", "数据包字段长度超出接收的数据长度"},
        Refusal{"NoRequest", "", "数据包字段长度超出接收的数据长度"},
        Refusal{"AddressPastTheEnd", "0010" "3" "9" "0009" "1", "数据包字段长度超出接收的数据长度"},
        Refusal{"NegativeAddressLength", "0010" "3" "9" "-001" "1", "数据包字段长度超出接收的数据长度"},
        Refusal{"TicketPastTheEnd", Framed("38" "0001" "1" "0009" "A001"), "数据包字段长度超出接收的数据长度"},
        Refusal{"WindowMissing", Framed("38" "0001" "1" "0004" "A001"), "数据包字段长度超出接收的数据长度"},
        Refusal{"Address512", Framed("39" + Field(std::string(511, '0') + "1")), "设备地址长度[512]超过511"},
        Refusal{"Ticket10", ShowCall('3', "1", kLongTicket + "2", "5"), "排队号码长度[10]超过9"},
        Refusal{"Window10", ShowCall('2', "1", "A001", "0000000005"), "窗口号长度[10]超过9"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Calls sent as today although they cannot work as meant: the result stays, a line says why

// The PDJ lines of one call: what the log gained while it was handled.
class LogSince {
 public:
  // Create it right before the call under test: it remembers how long the log is, and Lines
  // returns what was added behind that point.
  LogSince() : before_(PdjLog().size()) {}
  std::string Lines() const { return PdjLog().substr(before_); }

 private:
  size_t before_;
};

// The check is more than pairing bytes as GBK. E7 94 B2 30 fails because 30 cannot be a second
// byte; E8 AF B7 E5 88 B0 pairs cleanly but is also two three-byte UTF-8 characters, so it is
// reported. C8 AB, valid both as GBK and as a two-byte UTF-8 character, is taken as GBK. None of
// this changes the result, which stays 0.
TEST_F(HandlerTest, ATicketOrWindowThatIsNotGbkIsSentAsItIsAndShownInHex) {
  const struct {
    const char* name;
    std::string ticket, window;
    const char* line;  // nullptr: no line
  } cases[] = {
      {"ASCII", "A001", "5", nullptr},
      {"GBK", "甲001", "5", nullptr},
      {"GBK that is also two-byte UTF-8", "全1", "5", nullptr},  // C8 AB
      {"UTF-8 that pairs wrong", "\xE7\x94\xB2" "001", "5",
       "[Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，字节：E7 94 B2 30 30 31"},
      {"UTF-8 that pairs as GBK", "\xE8\xAF\xB7\xE5\x88\xB0", "5",
       "[Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，字节：E8 AF B7 E5 88 B0"},
      {"a lead byte at the end", "A\xB0", "5",
       "[Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，字节：41 B0"},
      {"0x80 and 0xFF", "\x80" "1\xFF", "5",
       "[Proc_OperateDevice_Socket]排队号码不是GBK编码，照原样发送，字节：80 31 FF"},
      {"a UTF-8 window", "A001", "\xE4\xB8\x89",
       "[Proc_OperateDevice_Socket]窗口号不是GBK编码，照原样发送，字节：E4 B8 89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Style 3 sends texts, so the caller's bytes can be found again in the packet.
    SetTwp(1, 1, 1, 3);
    WirelessOf(1)->Enabled = 1;
    const LogSince log;
    EXPECT_EQ(Handle(ShowCall('3', "1", c.ticket, c.window)), 0);
    // Sent as it came: the row and the packet hold the caller's bytes.
    const auto q = Queued(1);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(SubCommandText(q[0]).find(c.ticket), std::string::npos);
    const std::string lines = log.Lines();
    if (c.line != nullptr) {
      // The whole line: the bytes end it.
      const size_t at = lines.find(c.line);
      ASSERT_NE(at, std::string::npos) << lines;
      const size_t end = at + std::strlen(c.line);
      // The character after the match must be a line end; otherwise extra bytes after the expected
      // ones would go unnoticed.
      EXPECT_TRUE(end < lines.size() && (lines[end] == '\r' || lines[end] == '\n')) << lines;
    } else {
      EXPECT_EQ(lines.find("不是GBK编码"), std::string::npos) << lines;
    }
    testing_support::DrainQueues();
  }
}

// A disabled screen and a disabled controller are separate conditions with separate lines, and
// neither stops the packet from being queued. In the fan-out case window 5 reaches screens 1, 3
// and 4, and just 4 is in group 3, which has no controller; the absent texts make sure the others
// are not named.
TEST_F(HandlerTest, AScreenOrAControllerThatIsNotEnabledIsNamed) {
  const struct {
    const char* name;
    std::string request;
    int result;
    std::vector<std::string> lines;  // in the PDJ log, in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"the addressed screen alone, not enabled", ShowCall('3', "2", "A001", "9"), 0,
       {"[Proc_OperateDevice_Socket]综合屏[2]未启用，仍按其配置发送"},
       {"所在第["}},
      {"its status, not enabled: the wait times out", Status('3', "2"), -1,
       {"[Proc_OperateDevice_Socket]综合屏[2]未启用，仍按其配置发送",
        "[Proc_OperateDevice_Socket]设备操作执行超时"},
       {}},
      {"a fan-out with one screen of a group without controller", ShowCall('3', "2", "A001", "5"), 0,
       {"[Proc_OperateDevice_Socket]设备[4]所在第[3]组无线控制器未启用，数据包不会被发送"},
       {"未启用，仍按", "设备[1]所在第", "设备[3]所在第"}},
      {"a line screen of a group without controller", ShowCall('2', "1", "A001", "5"), 0,
       {"[Proc_OperateDevice_Socket]设备[1]所在第[3]组无线控制器未启用，数据包不会被发送"},
       {}},
      {"a line screen's status, same", Status('2', "1"), -1,
       {"[Proc_OperateDevice_Socket]设备[1]所在第[3]组无线控制器未启用，数据包不会被发送"},
       {}},
      {"everything enabled", ShowCall('3', "1", "A001", "9"), 0, {}, {"未启用"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables are rebuilt for each case. Groups 1 and 2 get controllers, group 3 does not, and
    // screen 2 is the disabled one.
    WirelessOf(1)->Enabled = 1;
    WirelessOf(2)->Enabled = 1;
    SetTwp(1, 1, 1, 1, {5});
    SetTwp(2, 1, 2, 1, {6}).Enabled = 0;
    SetTwp(3, 2, 3, 1, {5});
    SetTwp(4, 3, 4, 1, {5});
    SetLine(1, 3, 1, 1);
    const LogSince log;
    EXPECT_EQ(Handle(c.request), c.result);
    const std::string lines = log.Lines();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the previous line was found, which enforces the order; after a
      // miss the position is npos and the following lines fail as well.
      at = lines.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << lines;
    }
    for (const std::string& part : c.absent) EXPECT_EQ(lines.find(part), std::string::npos) << part;
    testing_support::DrainQueues();
  }
}

// The style field is never used: a show call whose style runs past the received text, or that
// has none, is served by the screen's own style.
TEST_F(HandlerTest, AShowCallIsServedWhateverItsStyleField) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"style past the end", Framed("38" "0001" "1" "0004" "A001" "0001" "5" "0003" "1")},
      {"no style field", Framed("38" "0001" "1" "0004" "A001" "0001" "5")},
      {"half a style length", Framed("38" "0001" "1" "0004" "A001" "0001" "5" "00")},
      {"negative style length", Framed("38" "0001" "1" "0004" "A001" "0001" "5" "-001")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTwp(1, 1, 1, 1);
    EXPECT_EQ(Handle(c.request), 0);
    const auto q = Queued(1);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].Command, kCmdTwpNumber);
    testing_support::DrainQueues();
  }
}

// The longest accepted address: 510 zeros and a 1 make 511 characters and read as screen 1. One
// more character is refused, as the Address512 case shows.
TEST_F(HandlerTest, AnAddressOf511CharactersIsRead) {
  SetTwp(1, 1, 1, 1);
  EXPECT_EQ(Handle(Framed("38" + Field(std::string(510, '0') + "1") + Field("A001") + Field("5") +
                          Field("1"))),
            0);
  EXPECT_EQ(Indexes(Queued(1)), (std::vector<int>{1}));
}

// Screen 1 comes first in the fan-out and its text fits; it is screen 2 that overflows with 63 x 9
// = 567 bytes. That screen 1's rows stay put shows that all texts are checked before the first row
// moves. The check does not depend on what is sent: screen 2 has the number style, and the line
// screen's overflowing template is the English one while its language is Chinese.
TEST_F(HandlerTest, TextsThatOverflowAfterFillingAreRefusedBeforeAnyRowMoves) {
  SetTwp(1, 1, 1, 1, {5});
  TwpConfig& big = SetTwp(2, 1, 2, 1, {5});
  std::snprintf(big.ShowStyleCN, sizeof big.ShowStyleCN, "%s", std::string(63, '*').c_str());
  SetLine(1, 1, 1, 2).ShowTicketStyle = 2;
  std::snprintf(LineOf(1)->ShowStyleEN, kTemplateBytes, "%s", std::string(30, '*').c_str());
  const Screens before;
  EXPECT_EQ(Handle(ShowCall('3', "1", kLongTicket, "5")), -1);  // 63 x 9 bytes
  EXPECT_EQ(Handle(ShowCall('2', "1", kLongTicket, "5")), -1);  // 30 x 9 bytes
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_TRUE(before.Unchanged());
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]显示内容长度超过255"), std::string::npos);
  // 255 bytes exactly still fit: 28 x 9 + 3.
  std::snprintf(LineOf(1)->ShowStyleEN, kTemplateBytes, "%s", (std::string(28, '*') + "abc").c_str());
  EXPECT_EQ(Handle(ShowCall('2', "1", kLongTicket, "5")), 0);
}

// Here each row fits and only their sum is too long: 31 x 2 x 5 = 310 against a limit of 255,
// while four rows make 248.
TEST_F(HandlerTest, JoinedRowsThatWouldOverflowAreRefusedBeforeAnyRowMoves) {
  SetTwp(1, 1, 1, 2, {}, 31, 5);  // 5 rows of 62 bytes: 310
  const Screens before;
  EXPECT_EQ(Handle(ShowCall('3', "1", "A001", "5")), -1);
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_TRUE(before.Unchanged());
  SetTwp(1, 1, 1, 2, {}, 31, 4);  // 248 bytes fit
  EXPECT_EQ(Handle(ShowCall('3', "1", "A001", "5")), 0);
}

// Unlike the refusals above, this failure comes after the texts were written to the history: row
// 22 holds the new line although nothing was queued. An unchanged history is therefore not a rule
// for failed calls in general.
TEST_F(HandlerTest, AnUnknownTicketStyleQueuesNothingButTheRowsMove) {
  SetTwp(1, 1, 1, 0);
  SetLine(1, 1, 1, 0);
  EXPECT_EQ(Handle(ShowCall('3', "1", "A001", "5")), -1);
  EXPECT_EQ(Handle(ShowCall('2', "1", "A001", "5")), -1);
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_EQ(RowHistoryRow(1, 22), "请A001到 5号窗口");
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]显示方式[0]不支持"), std::string::npos);
}

// The number packet needs a ticket that starts with a letter or digit, so both a leading minus and
// an empty ticket fail. The fan-out has two screens, and neither gets a packet.
TEST_F(HandlerTest, ATicketTheNumberPacketRejectsGetsNoPacket) {
  SetTwp(1, 1, 1, 1, {5});
  SetTwp(2, 1, 2, 1, {5});
  SetLine(1, 1, 1, 1);
  EXPECT_EQ(Handle(ShowCall('3', "1", "-001", "5")), -1);
  EXPECT_EQ(Handle(ShowCall('2', "1", "", "5")), -1);
  EXPECT_TRUE(Queued(1).empty());
  EXPECT_NE(PdjLog().find("[PackLineScreenNum]排队号码格式不合法[-001]"), std::string::npos);
}

// Valid groups are 1 to 4; 0 and 5 are the nearest values on either side. A status query is
// refused in the same way as a show call.
TEST_F(HandlerTest, ALineScreenOutsideTheFourGroupsIsRefused) {
  SetLine(1, 0, 1, 1);
  SetTwp(1, 5, 1, 1);
  EXPECT_EQ(Handle(ShowCall('2', "1", "A001", "5")), -1);
  EXPECT_EQ(Handle(Status('3', "1")), -1);
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]设备[1]所在组号[0]不合法"), std::string::npos);
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]设备[1]所在组号[5]不合法"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The thread procedure over a real connection

class ProcTest : public HandlerTest {
 protected:
  // The base setup runs first, and sockets must be started before the pair is opened. End 0 plays
  // the client and end 1 is handed to the handler.
  void SetUp() override {
    HandlerTest::SetUp();
    testing_support::KeepSocketsStarted();
    ASSERT_EQ(plat::TcpPair(pair_), 0);
  }
  void TearDown() override {
    plat::CloseSocket(pair_[0]);
    // Exchange has usually closed this end already and marked it invalid; closing the old number
    // again could hit a socket opened since.
    if (pair_[1] != plat::kInvalidSocket) plat::CloseSocket(pair_[1]);
    HandlerTest::TearDown();
  }
  // Sends `request` (then ends the client's side when asked), runs the handler on the
  // server's end, closes that end as the accept loop does and returns everything the client
  // receives until then.
  std::string Exchange(const std::string& request, bool end_client = false) {
    // The whole request is sent before the handler runs, so one thread is enough to play both
    // sides.
    if (!request.empty()) {
      EXPECT_EQ(plat::SendAll(pair_[0], request.data(), request.size()), 0);
    }
    if (end_client) plat::ShutdownSend(pair_[0]);
    // HandleRequestConnection returns 0 once a reply was sent, whether that reply says success or
    // failure, and -1 when none was; tests that expect no reply clear received_reply_ first.
    EXPECT_EQ(HandleRequestConnection(pair_[1]), received_reply_ ? 0 : -1);
    EXPECT_TRUE(testing_support::StillOpen(pair_[1])) << "the handler closed its connection";
    // Closing this end is what ends the reading loop below: the client gets the rest of the reply
    // and then the end of the stream.
    plat::CloseSocket(pair_[1]);
    pair_[1] = plat::kInvalidSocket;
    std::string got;
    char b[64];
    // Bounded twice, by 100 reads and by 2 seconds for each wait, so a missing end of stream
    // cannot hang the test.
    for (int i = 0; i < 100 && plat::WaitReadable(pair_[0], 2000) == 1; ++i) {
      const int n = plat::Recv(pair_[0], b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }

  plat::Socket pair_[2] = {plat::kInvalidSocket, plat::kInvalidSocket};
  bool received_reply_ = true;
};

TEST_F(ProcTest, RepliesZeroForAQueuedCall) {
  SetTwp(5, 1, 5, 1, {5});
  EXPECT_EQ(Exchange("0025" "3" "8" "0001" "5" "0004" "A001" "0001" "5" "0001" "1"),
            "0009" "0000" "0001" "0");
  EXPECT_EQ(Indexes(Queued(1)), (std::vector<int>{5}));
}

// The connection still works normally for a refused request: the client gets a well-formed reply
// whose result text is "1".
TEST_F(ProcTest, RepliesOneForARefusedRequest) {
  EXPECT_EQ(Exchange("0007" "4" "9" "0001" "1"), "0009" "0000" "0001" "1");
  EXPECT_TRUE(Queued(1).empty());
}

// A prefix without digits counts as length 0, so an empty request reaches the handler and is
// refused with a reply. That differs from a short or negative prefix, which gets no reply at all.
TEST_F(ProcTest, ALetterPrefixIsAnEmptyRequestAndFails) {
  EXPECT_EQ(Exchange("abcd"), "0009" "0000" "0001" "1");
}

TEST_F(ProcTest, AnOverlongRequestIsHandledOnItsFirst2047Bytes) {
  SetTwp(1, 1, 1, 1);
  std::string request = "3000" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "0001" "1";
  // Filled up to 3004 bytes, the 4 of the prefix and the 3000 it promises. The fields end at byte
  // 29, well inside the part that is kept, so the call is served as usual.
  request += std::string(3004 - request.size(), 'z');
  EXPECT_EQ(Exchange(request), "0009" "0000" "0001" "0");
  EXPECT_EQ(Indexes(Queued(1)), (std::vector<int>{1}));
}

TEST_F(ProcTest, AStyleFieldCutAtThe2047thByteIsNoRefusal) {
  SetTwp(1, 1, 1, 1);
  std::string request = "3000" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "2000";
  request += std::string(3004 - request.size(), 'z');
  EXPECT_EQ(Exchange(request), "0009" "0000" "0001" "0");
  EXPECT_EQ(Indexes(Queued(1)), (std::vector<int>{1}));
}

TEST_F(ProcTest, NoRequestGetsNoReply) {
  received_reply_ = false;
  // Two bytes are less than the 4-digit prefix. Ending the client's side tells the handler that no
  // more will come.
  EXPECT_EQ(Exchange("00", true), "");
  EXPECT_NE(PdjLog().find("[Proc_OperateDevice_Socket]接收的数据数据长度不足!"), std::string::npos);
}

// The prefix is complete here, but it reads as -1, which is treated as no request and not as an
// empty one.
TEST_F(ProcTest, ANegativeLengthGetsNoReply) {
  received_reply_ = false;
  EXPECT_EQ(Exchange("-001", true), "");
}

}  // namespace
