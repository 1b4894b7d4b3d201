// Fuzz target: the frame dispatcher with reply matching, answering over a network Link.
// Input: a flags byte, an entry count byte, 4 bytes per pre-queued entry, then controller
// frames, each cut at its FF FF terminator (up to 16 per input, so sequences such as poll,
// open, poll, acknowledgement are reached). The link's socket is one end of a loopback pair
// whose other end is drained after every frame; with the "failing" flag the link is a pair
// whose sending side is shut, so every send fails and the link closes its socket.
//
// flags: bits 0-1 group - 1, bit 2 the group is already opened, bit 3 failing link,
//        bits 4-5 LogLevel (3 reads as 2), bits 6-7 HasWirelessACK of the group.
// entry: bus address, device index, kind (bits 0-1 device type - 1, bit 2 status query,
//        bits 3-7 data length / 8), state (bit 0 sent instead of queued, bits 1-2 WaitAck).
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "core/device_tables.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "wireless/answers.h"
#include "wireless/dispatcher.h"
#include "wireless/frame.h"
#include "wireless/link.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

constexpr int kMaxEntries = 8;
constexpr int kMaxFrames = 16;
constexpr int kFirstDataWaitMs = 2000;

// The driver's pauses (see CMakeLists.txt: plat::SleepMs is wrapped in this target).
unsigned pauses = 0;
unsigned paused_ms = 0;

plat::Socket pair_link = plat::kInvalidSocket;  // the link's end
plat::Socket pair_peer = plat::kInvalidSocket;  // drained after every frame

void SetUpTables() {
  fuzz_support::ResetTablesForFuzzing();
  for (int g = 1; g <= kGroupCount; ++g) {
    WirelessConfig& w = *WirelessOf(g);
    w.Enabled = 1;
    w.ConnectType = 2;
    std::memcpy(w.IP, "127.0.0.1", 10);
  }
  struct Screen {
    int index;
    uint8_t group;
    uint8_t number;
  };
  // Line screens 0x60/0xC0 + number; TWP screens 0xE0 + number.
  for (const Screen& s : {Screen{1, 1, 1}, Screen{2, 1, 2}, Screen{3, 2, 30}, Screen{4, 3, 0},
                          Screen{5, 1, 1}}) {
    LineScreenConfig& l = *LineOf(s.index);
    l.Enabled = 1;
    l.GroupNo = s.group;
    l.NoInGroup = s.number;
  }
  for (const Screen& s : {Screen{1, 1, 1}, Screen{2, 2, 15}, Screen{3, 3, 0}, Screen{4, 1, 2}}) {
    TwpConfig& t = *TwpOf(s.index);
    t.Enabled = 1;
    t.GroupNo = s.group;
    t.NoInGroup = s.number;
  }
}

// Everything the peer has received so far; waits for the first bytes only when some are due.
size_t Drain(bool expect_data) {
  size_t total = 0;
  uint8_t buffer[8192];
  int wait = expect_data ? kFirstDataWaitMs : 0;
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (plat::WaitReadable(pair_peer, wait) != 1) break;
    const int n = plat::Recv(pair_peer, buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    wait = 0;
  }
  return total;
}

void CheckQueues() {
  for (int g = 1; g <= kGroupCount; ++g) {
    const OperQueue& q = *QueueOf(g);
    FUZZ_CHECK(q.Length <= kQueueSlots);
    for (int i = 0; i < q.Length; ++i) {
      const uint8_t s = q.Slots[i].State;
      FUZZ_CHECK(s == kStateAnswered || s == kStateQueued || s == kStateSent ||
                 s == kStateSendFailed);
      FUZZ_CHECK(q.Slots[i].DataLen <= kOperDataBytes);
    }
  }
}

}  // namespace

extern "C" void __wrap__ZN4plat7SleepMsEj(unsigned milliseconds) {
  ++pauses;
  paused_ms += milliseconds;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpTables();
  plat::Socket pair[2];
  if (plat::TcpPair(pair) != 0) fuzz_support::Fail("no loopback pair");
  pair_link = pair[0];
  pair_peer = pair[1];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return -1;
  const uint8_t flags = data[0];
  const uint8_t group = static_cast<uint8_t>(1 + (flags & 3));
  const bool failing = (flags & 8) != 0;
  for (int g = 1; g <= kGroupCount; ++g) WirelessOf(g)->Opened = 0;
  WirelessOf(group)->Opened = (flags & 4) != 0 ? 1 : 0;
  WirelessOf(group)->HasWirelessACK = static_cast<uint8_t>(flags >> 6);
  const int level = (flags >> 4) & 3;
  DeviceTables.LogLevel = static_cast<uint16_t>(level == 3 ? 2 : level);

  // Queue entries as handlers would have left them.
  const int entries = data[1] % (kMaxEntries + 1);
  size_t pos = 2;
  for (int e = 0; e < entries && pos + 4 <= size; ++e, pos += 4) {
    const uint8_t kind = data[pos + 2];
    const uint8_t state = data[pos + 3];
    OperCommand entry{};
    entry.BusAddress = data[pos];
    entry.DeviceIndex = data[pos + 1];
    entry.DeviceType = static_cast<uint8_t>(1 + (kind & 3));
    entry.Command = (kind & 4) != 0 ? kCmdStatusQuery : kCmdLineNumber;
    entry.WaitAck = (state >> 1) & 3;
    entry.DataLen = static_cast<uint16_t>(1 + 8 * (kind >> 3));
    for (int i = 0; i < entry.DataLen; ++i) entry.Data[i] = static_cast<uint8_t>(i + kind);
    FUZZ_CHECK(PushOperCommand(group, &entry) == 0);
    if ((state & 1) != 0) {
      OperQueue& q = *QueueOf(group);
      q.Slots[q.Length - 1].State = kStateSent;
    }
  }

  plat::Socket failing_pair[2] = {plat::kInvalidSocket, plat::kInvalidSocket};
  Link link{kLinkNetwork, pair_link, false};
  if (failing) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      fuzz_support::Fail("no socket pair");
    failing_pair[0] = fds[0];
    failing_pair[1] = fds[1];
    plat::ShutdownSend(failing_pair[0]);
    link.Handle = failing_pair[0];
  }

  // The frames, each through its FF FF (a tail without one is a frame as well).
  int frames = 0;
  while (pos < size && frames < kMaxFrames) {
    size_t end = pos;
    while (end < size && !(end > pos && data[end] == 0xFF && data[end - 1] == 0xFF)) ++end;
    if (end < size) ++end;  // take the terminator's second byte
    const size_t length = end - pos;
    auto frame = fuzz_support::ExactCopy(data + pos, length);
    pos = end;
    ++frames;

    const unsigned pauses_before = pauses;
    paused_ms = 0;
    DispatchFrame(group, frame.get(), link, static_cast<uint16_t>(length));
    const unsigned rested = pauses - pauses_before;
    // At most one packet answers a frame, and the link rests once after it.
    FUZZ_CHECK(rested <= 1);
    FUZZ_CHECK(paused_ms == rested * kSendPauseMs);
    CheckQueues();
    if (!failing) {
      // A healthy link never fails a send; whatever went out was followed by the pause.
      FUZZ_CHECK(!link.Failed);
      const size_t sent = Drain(rested == 1);
      FUZZ_CHECK((sent > 0) == (rested == 1));
    }
  }

  if (failing) {
    plat::CloseSocket(failing_pair[0]);
    plat::CloseSocket(failing_pair[1]);
  }
  fuzz_support::DrainQueues();
  FUZZ_CHECK(plat::EventsOpen() == 0);
  fuzz_support::TrimLogs(256);
  return 0;
}
