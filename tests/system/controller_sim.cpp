/*
 * Plays the controller's side of the link. ControllerFrame builds the bytes, TcpExchange sends
 * them on a connection of its own and collects the reply, and PollUntilAnswer repeats a poll
 * without payload until a reply has bytes.
 */
#include "controller_sim.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"
#include "wireless/frame.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace system_support {

std::vector<uint8_t> ControllerFrame(uint8_t destination, uint8_t source, uint8_t command,
                                     const std::vector<uint8_t>& payload) {
  // The length covers the payload alone, high byte first: 300 bytes give 01 2C.
  std::vector<uint8_t> raw = {destination, source, 0x01, 0x01, command,
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size() & 0xFF)};
  raw.insert(raw.end(), payload.begin(), payload.end());
  // The checksum is taken over the unescaped header and payload, so it must be added before
  // EscapeFrame.
  raw.push_back(FrameChecksum(raw.data(), raw.size()));
  // Leaves room for every byte to double; the resize then cuts to the length actually written.
  std::vector<uint8_t> out(raw.size() * 2 + 2);
  uint32_t n = EscapeFrame(static_cast<uint32_t>(raw.size()), raw.data(), out.data());
  out.resize(n);
  // The end mark is added after the escaping so that it stays a bare FF FF.
  out.push_back(0xFF);
  out.push_back(0xFF);
  return out;
}

std::vector<uint8_t> TcpExchange(const std::vector<uint8_t>& frame, unsigned timeout_ms,
                                 bool* connected) {
  std::vector<uint8_t> answer;
  plat::Socket s = plat::TcpConnect("127.0.0.1", 9002);
  if (connected) *connected = s != plat::kInvalidSocket;
  if (s == plat::kInvalidSocket) return answer;
  const std::vector<uint8_t> wire = testing_support::LengthPrefixed(frame);
  plat::SendAll(s, wire.data(), wire.size());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop notice the deadline while the line is silent.
    if (plat::WaitReadable(s, 100) != 1) continue;
    int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    answer.insert(answer.end(), buf, buf + n);
  }
  plat::CloseSocket(s);
  return answer;
}

std::vector<uint8_t> PollUntilAnswer(uint8_t source, unsigned timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<uint8_t> poll = ControllerFrame(kDriverAddress, source, kCmdPoll);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> a = TcpExchange(poll, 1000);
    // A refused connection and an empty reply both lead to another try, so polling may begin
    // before the driver listens.
    if (!a.empty()) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

}  // namespace system_support
