#include "link_capture.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace testing_support {

void StartSockets() {
  static const int started = plat::SocketStartup();
  EXPECT_EQ(started, 0);
}

bool StillOpen(std::intptr_t s) {
  uint32_t address = 0;
  uint16_t port = 0;
  return plat::LocalEndpoint(s, &address, &port);
}

std::vector<uint8_t> ReadUntilClosed(std::intptr_t s, int limit_ms) {
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  for (int rounds = 0; rounds < 10000; ++rounds) {
    if (plat::WaitReadable(s, limit_ms) != 1) break;
    const int n = plat::Recv(s, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

Captured Capture(const std::function<void(Link&)>& call, bool failing) {
  Captured result;
  StartSockets();
  plat::Socket pair[2];
  if (plat::TcpPair(pair) != 0) {
    ADD_FAILURE() << "no loopback pair";
    return result;
  }
  Link link{kLinkNetwork, pair[0], false};
  if (failing) plat::ShutdownSend(pair[0]);
  call(link);
  result.failed = link.Failed;
  // The socket is its owner's to close, however the call went (a number closed behind the
  // owner's back may already belong to another connection when the owner closes it).
  result.left_open = StillOpen(pair[0]);
  // Ending our side lets the reader see exactly the bytes the call wrote, with no time-out.
  plat::CloseSocket(pair[0]);
  result.bytes = ReadUntilClosed(pair[1]);
  plat::CloseSocket(pair[1]);
  return result;
}

namespace {

// Small buffers, so that they fill at once.
void ShrinkBuffers(plat::Socket sender, plat::Socket receiver) {
  const int bytes = 4096;
  setsockopt(sender, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void SetBlocking(plat::Socket s, bool blocking) {
#ifdef _WIN32
  u_long non_blocking = blocking ? 0 : 1;
  ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &non_blocking);
#else
  const int flags = fcntl(static_cast<int>(s), F_GETFL);
  fcntl(static_cast<int>(s), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
#endif
}

// Sends without waiting until the buffers take no more, down to single bytes: after that any
// blocking write waits for the peer to read.
void Fill(plat::Socket s) {
  SetBlocking(s, false);
  static const char block[1024] = {};
  for (size_t size : {sizeof block, size_t{1}}) {
    for (int i = 0; i < (1 << 16) && plat::SendSome(s, block, size) > 0; ++i) {
    }
  }
  SetBlocking(s, true);
}

}  // namespace

StalledLink::StalledLink() {
  StartSockets();
  plat::Socket pair[2];
  if (plat::TcpPair(pair) != 0) return;
  pair_[0] = pair[0];
  pair_[1] = pair[1];
  link_ = Link{kLinkNetwork, pair[0], false};
  ShrinkBuffers(pair[0], pair[1]);
  // Again after a pause: what was in flight may have opened the peer's window a little.
  for (int round = 0; round < 3; ++round) {
    Fill(pair[0]);
    plat::SleepMs(50);
  }
  Fill(pair[0]);
  ok_ = true;
}

void StalledLink::Release() {
  if (released_) return;
  released_ = true;
  if (pair_[1] != -1) plat::CloseSocket(pair_[1]);
}

StalledLink::~StalledLink() {
  Release();
  if (pair_[0] != -1) plat::CloseSocket(pair_[0]);
}

uint32_t Queue(uint8_t group, const std::vector<uint8_t>& packet, int32_t wait_ack,
               uint8_t bus_address, uint8_t device_index, uint8_t device_type, uint8_t command) {
  OperCommand entry{};
  entry.Command = command;
  entry.DeviceType = device_type;
  entry.DeviceIndex = device_index;
  entry.BusAddress = bus_address;
  entry.WaitAck = wait_ack;
  entry.DataLen = static_cast<uint16_t>(std::min<size_t>(packet.size(), kOperDataBytes));
  std::copy(packet.begin(), packet.begin() + entry.DataLen, entry.Data);
  EXPECT_EQ(PushOperCommand(group, &entry), 0);
  return entry.SerialNo;
}

OperCommand& Slot(uint8_t group, int position) {
  return DeviceTables.Queues[group - 1].Slots[position];
}

int QueueLength(uint8_t group) {
  OperQueue& q = DeviceTables.Queues[group - 1];
  std::lock_guard<plat::Lock> guard(q.Lock);
  return q.Length;
}

void FreshTables(const std::string& folder) {
  DrainQueues();  // touches no lock while the queues are empty, as before the first reset
  ResetTables(folder);
}

std::string LogText(const std::string& folder) {
  namespace fs = std::filesystem;
  std::string text;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(folder) / "Log", ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) text += ReadFileBytes(f.string());
  // Windows writes its log files in text mode: line ends (also those inside a message) are CR LF.
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

}  // namespace testing_support
