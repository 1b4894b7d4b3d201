// Helpers of the fault, load and security tests: counting what the process holds (threads,
// descriptors or handles) so that a leak shows, raw exchanges with the request port and the
// controller port, and connections from a chosen loopback source address (a controller of
// another group, or an address no controller carries).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "wireless/frame.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace dd;  // the driver's own names, as its code uses them

namespace fault_support {

constexpr uint16_t kRequestPort = 2011;
constexpr uint16_t kControllerPort = 9002;

// Descriptors (Linux: entries of /proc/self/fd) or handles (Windows) this process holds; -1
// when the system cannot tell.
inline int OpenHandleCount() {
#ifdef _WIN32
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
    return static_cast<int>(count);
  // Wine reports no count: probe the handle values instead. They are multiples of 4 and
  // handed out lowest first, so a long run of unused values marks the end of the table.
  constexpr uintptr_t kHandleStep = 4;
  constexpr int kUnusedRunAtEnd = 1024;
  int found = 0;
  int unused_run = 0;
  for (uintptr_t h = kHandleStep; unused_run < kUnusedRunAtEnd; h += kHandleStep) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) {
      ++found;
      unused_run = 0;
    } else {
      ++unused_run;
    }
  }
  return found > 0 ? found : -1;
#else
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
#endif
}

// Resident memory of this process in bytes (Linux: VmRSS; Windows: the working set); 0 when
// the system cannot tell.
inline uint64_t ResidentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
#else
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %llu kB", reinterpret_cast<unsigned long long*>(&kib)) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
#endif
}

struct Resources {
  int threads = -1;
  int handles = -1;
};

inline Resources CountResources() { return Resources{plat::ThreadCount(), OpenHandleCount()}; }

inline std::string Describe(const Resources& r) {
  return "threads " + std::to_string(r.threads) + ", handles " + std::to_string(r.handles);
}

// The lowest counts seen over a short quiet spell (about 600 ms): connection threads live a
// little after their last byte, so a single sample may count one that is about to end.
inline Resources QuietCounts() {
  Resources low = CountResources();
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Resources r = CountResources();
    if (r.threads < low.threads) low.threads = r.threads;
    if (r.handles < low.handles) low.handles = r.handles;
  }
  return low;
}

// Waits (bounded) until the process holds no more threads and handles than `baseline` plus
// the slack; connection and handler threads live a little after their last byte.
// Returns what it saw last; `settled` tells whether the counts came back.
inline Resources WaitForSettle(const Resources& baseline, unsigned timeout_ms, bool* settled,
                               int slack_threads = 0, int slack_handles = 0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Resources now;
  for (;;) {
    now = CountResources();
    bool threads_ok = baseline.threads < 0 || now.threads <= baseline.threads + slack_threads;
    bool handles_ok = baseline.handles < 0 || now.handles <= baseline.handles + slack_handles;
    if (threads_ok && handles_ok) {
      *settled = true;
      return now;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *settled = false;
      return now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A TCP connection to `destination`:`port`, made from the loopback address `source` (nullptr:
// the system chooses). kInvalidSocket when it cannot be made.
inline plat::Socket ConnectFrom(const char* source, const char* destination, uint16_t port) {
  if (source == nullptr) return plat::TcpConnect(destination, port);
#ifdef _WIN32
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return plat::kInvalidSocket;
#else
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return plat::kInvalidSocket;
#endif
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(source);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = inet_addr(destination);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    plat::CloseSocket(static_cast<plat::Socket>(s));
    return plat::kInvalidSocket;
  }
  return static_cast<plat::Socket>(s);
}

// What a peer sent until it closed the connection or `timeout_ms` passed.
struct Received {
  std::vector<uint8_t> bytes;
  bool closed = false;  // the peer closed (end of stream or reset) within the time
};

inline Received ReadUntilClosed(plat::Socket s, unsigned timeout_ms) {
  Received r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (plat::WaitReadable(s, 50) != 1) continue;
    int n = plat::Recv(s, buf, sizeof buf);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.insert(r.bytes.end(), buf, buf + n);
  }
  return r;
}

inline std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Sends `bytes` on a new connection to the request port, optionally ends the sending side,
// and collects the answer until the server closes.
inline Received RequestExchange(const std::string& bytes, bool end_sending, unsigned timeout_ms) {
  plat::Socket s = plat::TcpConnect("127.0.0.1", kRequestPort);
  if (s == plat::kInvalidSocket) return Received{};
  if (!bytes.empty()) plat::SendAll(s, bytes.data(), bytes.size());
  if (end_sending) plat::ShutdownSend(s);
  Received r = ReadUntilClosed(s, timeout_ms);
  plat::CloseSocket(s);
  return r;
}

// The two replies the request server may give.
inline bool IsReply(const std::vector<uint8_t>& bytes) {
  std::string t = AsText(bytes);
  return t == "0009000000010" || t == "0009000000011";
}

// One frame over TCP port 9002 from the loopback address `source`, as a controller of the
// group configured with that IP sends it; the driver's answer (until it closes).
inline std::vector<uint8_t> TcpExchangeFrom(const char* source, const std::vector<uint8_t>& frame,
                                            unsigned timeout_ms) {
  plat::Socket s = ConnectFrom(source, "127.0.0.1", kControllerPort);
  if (s == plat::kInvalidSocket) return {};
  const std::vector<uint8_t> wire = testing_support::LengthPrefixed(frame);
  plat::SendAll(s, wire.data(), wire.size());
  Received r = ReadUntilClosed(s, timeout_ms);
  plat::CloseSocket(s);
  return r.bytes;
}

// The frames of an answer, each unstuffed, terminator included.
inline std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> current;
  for (uint8_t b : bytes) {
    current.push_back(b);
    size_t k = current.size();
    if (k >= 2 && current[k - 1] == 0xFF && current[k - 2] == 0xFF) {
      uint32_t n = UnescapeFrame(current.data(), 0, static_cast<uint32_t>(k));
      current.resize(n);
      frames.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) frames.push_back(current);
  return frames;
}

// Polls the port with `frame` from `source` until `accept` takes an answer or `timeout_ms`
// passes; true when it did.
template <typename Accept>
bool PollFromUntil(const char* source, const std::vector<uint8_t>& frame, unsigned timeout_ms,
                   Accept accept) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> a = TcpExchangeFrom(source, frame, 1000);
    if (!a.empty() && accept(a)) return true;
    if (a.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

}  // namespace fault_support
