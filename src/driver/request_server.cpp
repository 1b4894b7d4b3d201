// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links and gives every accepted request connection a handler thread of its own. A process that
// finds the port taken keeps trying to claim it, so that when the serving process ends, one of
// the others that have the library loaded takes over the callers and the controllers.
#include "driver/request_server.h"

#include <atomic>

#include "core/accept_loop.h"
#include "core/log.h"
#include "core/request_protocol.h"
#include "driver/link_startup.h"
#include "handling/handler.h"
#include "platform/platform.h"

namespace dd {

namespace {

constexpr unsigned kAttemptPollMs = 10;

// Whether this process's request server has tried to claim its port yet.
enum ServerState : int { kServerNone = 0, kServerStarting = 1, kServerAttempted = 2 };
std::atomic<int> g_server_state{kServerNone};

void MarkAttempted() { g_server_state.store(kServerAttempted, std::memory_order_release); }

// The claimed port's listening socket, for the process end to let the port go.
std::atomic<plat::Socket> g_listener{plat::kInvalidSocket};

constexpr AcceptLoopTexts kRequestAcceptTexts = {
    "[ServiceDevice]接收设备操作请求连接失败，稍后重试",
    nullptr,
    "[ServiceDevice]启动设备操作处理线程失败",
    "[ServiceDevice]接收设备操作请求连接恢复正常，失败次数",
};

}  // namespace

int RunRequestServer(void* /*unused*/) {
  plat::SocketStartup();  // never released: the server lives as long as the process

  // Only callers on this machine use the request port, and they all connect to the loopback
  // address: a wildcard bind would let any host on the network drive the screens.
  plat::Socket listener = plat::TcpListen(kRequestHost, kRequestPort, kListenBacklog);
  if (listener == plat::kInvalidSocket) {
    LogF(kLogPdj, "[ServiceDevice]启动设备操作请求端口2011失败");
    // The process that holds the port serves this one's calls meanwhile: they need not wait.
    MarkAttempted();
    // Said once: the tries that follow fail the same way, every pause, as long as the other
    // process serves. Only the process holding the port runs controller links, so nothing
    // else starts until this one holds it.
    do {
      plat::SleepMs(kClaimRetryMs);
      listener = plat::TcpListen(kRequestHost, kRequestPort, kListenBacklog);
    } while (listener == plat::kInvalidSocket);
  }
  g_listener.store(listener);
  // Connections now wait in the backlog, so a caller need not wait any longer.
  MarkAttempted();

  StartControllerLinks();

  LogF(kLogPdj, "[ServiceDevice]设备操作服务启动...");
  RunAcceptLoop(listener, HandleRequestConnection, kRequestAcceptTexts);
  return kServerListenerBroken;
}

void ReleaseRequestPort() {
  const plat::Socket listener = g_listener.exchange(plat::kInvalidSocket);
  if (listener != plat::kInvalidSocket) plat::CloseSocket(listener);
}

void StartRequestServer() {
  g_server_state.store(kServerStarting, std::memory_order_release);
  if (!plat::StartThread(RunRequestServer, nullptr, plat::kSmallStack,
                         "[ServiceDevice]设备操作服务线程异常结束")) MarkAttempted();
}

void WaitForRequestServerAttempt(unsigned timeout_ms) {
  for (unsigned waited = 0; waited < timeout_ms; waited += kAttemptPollMs) {
    if (g_server_state.load(std::memory_order_acquire) != kServerStarting) return;
    plat::SleepMs(kAttemptPollMs);
  }
}

}  // namespace dd
