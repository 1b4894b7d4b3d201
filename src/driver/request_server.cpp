// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links and gives every accepted request connection a handler thread of its own. A process that
// finds the port taken keeps trying to claim it, so that when the serving process ends, one of
// the others that have the library loaded takes over the callers and the controllers.
#include "driver/request_server.h"

#include <atomic>
#include <chrono>

#include "core/accept_loop.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "core/os_reason.h"
#include "core/request_protocol.h"
#include "core/serving_term.h"
#include "driver/link_startup.h"
#include "handling/handler.h"
#include "wireless/network_link.h"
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

// The broken listener is logged by AcceptRequests, with the system's reason.
constexpr AcceptLoopTexts kRequestAcceptTexts = {
    "[ServiceDevice]接收设备操作请求连接失败，稍后重试",
    nullptr,
    "[ServiceDevice]启动设备操作处理线程失败",
    "[ServiceDevice]接收设备操作请求连接恢复正常，失败次数",
};

// How long a process that lost port 2011 waits for its links to let their ports go before it
// claims the port again; a link notices the end of its term within about a second.
constexpr unsigned kLinksEndWaitMs = kClaimRetryMs;

std::atomic<bool> g_broken_logged{false};

// Accepts requests; a failure of the listening socket itself is logged here, once, with the
// system's reason, and the port is no longer this process's to let go at the process end (the
// loop closes it).
plat::Socket AcceptRequests(plat::Socket listener, plat::AcceptError* error) {
  const plat::Socket connection = plat::TcpAccept(listener, error);
  if (connection == plat::kInvalidSocket && *error == plat::AcceptError::kFatal) {
    const OsReason reason;
    if (!g_broken_logged.exchange(true))
      LogF(kLogPdj, "[ServiceDevice]设备操作请求端口2011失效：%d，重新获取端口%s", reason.code(),
           reason.c_str());
  }
  return connection;
}

// Claims port 2011: at once, then every kClaimRetryMs while another process holds it. The
// failure is said once per spell: the tries that follow fail the same way, every pause, as long
// as the other process serves.
plat::Socket ClaimRequestPort() {
  // Only callers on this machine use the request port, and they all connect to the loopback
  // address: a wildcard bind would let any host on the network drive the screens.
  plat::Socket listener = plat::TcpListen(kRequestHost, kRequestPort, kListenBacklog);
  if (listener != plat::kInvalidSocket) return listener;
  LogF(kLogPdj, "[ServiceDevice]启动设备操作请求端口2011失败%s", OsReason().c_str());
  // The process that holds the port serves this one's calls meanwhile: they need not wait.
  MarkAttempted();
  do {
    plat::SleepMs(kClaimRetryMs);
    listener = plat::TcpListen(kRequestHost, kRequestPort, kListenBacklog);
  } while (listener == plat::kInvalidSocket);
  return listener;
}

}  // namespace

int RunRequestServer(void* /*unused*/) {
  plat::SocketStartup();  // never released: the server lives as long as the process
  for (;;) {
    const plat::Socket listener = ClaimRequestPort();
    g_listener.store(listener);
    // Connections now wait in the backlog, so a caller need not wait any longer.
    MarkAttempted();

    // Only the process holding the port runs controller links, for as long as it holds it.
    const ServingTerm term = BeginServingTerm();
    // Another process may have served the controllers since an earlier term of this one: each
    // is opened anew by its first frame, as by a first process.
    for (int g = 1; g <= kGroupCount; ++g)
      std::atomic_ref<uint8_t>(WirelessOf(g)->Opened).store(0);
    StartControllerLinks(term);

    LogF(kLogPdj, "[ServiceDevice]设备操作服务启动...");
    const auto claimed = std::chrono::steady_clock::now();
    RunAcceptLoop(listener, HandleRequestConnection, kRequestAcceptTexts, AcceptRequests);
    // The loop has closed the listener: nothing is left to let go at the process end.
    g_listener.store(plat::kInvalidSocket);

    // Another process may hold port 2011 next: the links let their ports go for its links.
    EndServingTerm();
    WakeNetworkListener();
    WaitForLinkThreadsToEnd(kLinksEndWaitMs);
    // A listener that breaks as soon as it is made (the system keeps failing it) is made again
    // once a claim interval, and its break is said once for the whole run of them.
    if (std::chrono::steady_clock::now() - claimed < std::chrono::milliseconds(kClaimRetryMs)) {
      plat::SleepMs(kClaimRetryMs);
    } else {
      g_broken_logged.store(false);
    }
  }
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
