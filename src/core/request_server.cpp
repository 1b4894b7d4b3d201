// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links and gives every accepted request connection a handler thread of its own.
#include "core/request_server.h"

#include <atomic>
#include <new>

#include "api/request_protocol.h"
#include "core/log.h"
#include "handling/handler.h"
#include "wireless/link_startup.h"

namespace {

// Connections the system holds for us before accept. Every call is a connection of its own and
// an application may fire hundreds at once: with a queue of only 5, the system drops the rest
// and retries them seconds later, past the caller's 6-second wait, so replies were lost.
constexpr int kListenBacklog = 256;
// Pause after a transient accept failure (out of descriptors, an aborted connection), so a
// burst does not spin the thread.
constexpr unsigned kAcceptRetryMs = 100;
constexpr unsigned kAttemptPollMs = 10;

// Whether this process's request server has tried to claim its port yet.
enum ServerState : int { kServerNone = 0, kServerStarting = 1, kServerAttempted = 2 };
std::atomic<int> g_server_state{kServerNone};

void MarkAttempted() { g_server_state.store(kServerAttempted, std::memory_order_release); }

}  // namespace

int CreateListenSocket(uint16_t port, plat::Socket* out) {
  // The request port serves only callers on this machine, which all connect to the loopback
  // address; the controller port (9002) serves controllers elsewhere on the network.
  const char* address = port == kRequestPort ? kRequestHost : nullptr;
  const plat::Socket s = plat::TcpListen(address, port, kListenBacklog);
  if (s == plat::kInvalidSocket) return -1;
  *out = s;
  return 0;
}

int ServiceDevice(void* /*unused*/) {
  plat::SocketStartup();  // never released: the server lives as long as the process

  plat::Socket listener = plat::kInvalidSocket;
  if (CreateListenSocket(kRequestPort, &listener) != 0) {
    LogF(kLogPdj, "[ServiceDevice]启动设备操作请求端口2011失败");
    MarkAttempted();
    return -1;
  }
  // Connections now wait in the backlog, so a caller need not wait any longer.
  MarkAttempted();

  StartControllerLinks();

  LogF(kLogPdj, "[ServiceDevice]设备操作服务启动...");

  for (;;) {
    plat::AcceptError error = plat::AcceptError::kNone;
    const plat::Socket connection = plat::TcpAccept(listener, &error);
    if (connection == plat::kInvalidSocket) {
      if (error == plat::AcceptError::kTransient) {
        LogF(kLogPdj, "[ServiceDevice]接收设备操作请求连接失败，稍后重试");
        plat::SleepMs(kAcceptRetryMs);
        continue;
      }
      plat::CloseSocket(listener);
      return -1;
    }
    auto* block = new (std::nothrow) ConnectionBlock{connection};
    if (block == nullptr) {
      plat::CloseSocket(connection);
      continue;
    }
    if (!plat::StartThread(Proc_OperateDevice_Socket, block, plat::kSmallStack)) {
      LogF(kLogPdj, "[ServiceDevice]启动设备操作处理线程失败");
      plat::CloseSocket(connection);
      delete block;
    }
  }
}

void StartRequestServer() {
  g_server_state.store(kServerStarting, std::memory_order_release);
  if (!plat::StartThread(ServiceDevice, nullptr, plat::kSmallStack)) MarkAttempted();
}

void WaitForRequestServerAttempt(unsigned timeout_ms) {
  for (unsigned waited = 0; waited < timeout_ms; waited += kAttemptPollMs) {
    if (g_server_state.load(std::memory_order_acquire) != kServerStarting) return;
    plat::SleepMs(kAttemptPollMs);
  }
}
