#include "core/accept_loop.h"

#include <new>

#include "core/log.h"

namespace dd {

void RunAcceptLoop(plat::Socket listener, plat::ThreadBody body, const AcceptLoopTexts& texts) {
  for (;;) {
    plat::AcceptError error = plat::AcceptError::kNone;
    const plat::Socket connection = plat::TcpAccept(listener, &error);
    if (connection == plat::kInvalidSocket) {
      if (error == plat::AcceptError::kTransient) {
        // A burst of connections or a peer that gave up must not stop the listener.
        if (texts.Transient != nullptr) LogF(kLogPdj, "%s", texts.Transient);
        plat::SleepMs(kAcceptRetryPauseMs);
        continue;
      }
      if (texts.Broken != nullptr) LogF(kLogPdj, "%s", texts.Broken);
      plat::CloseSocket(listener);
      return;
    }
    auto* start = new (std::nothrow) ConnectionStart{connection};
    if (start == nullptr) {
      plat::CloseSocket(connection);
      continue;
    }
    if (!plat::StartThread(body, start, plat::kSmallStack)) {
      if (texts.ThreadFailed != nullptr) LogF(kLogPdj, "%s", texts.ThreadFailed);
      plat::CloseSocket(connection);
      delete start;
    }
  }
}

}  // namespace dd
