#include "driver/link_startup.h"

#include <cstdint>

#include "core/device_tables.h"
#include "platform/platform.h"
#include "wireless/network_link.h"
#include "wireless/serial_link.h"

namespace dd {

void StartControllerLinks(ServingTerm term) {
  // Every term starts its own links: those of an earlier term have ended with it.
  DeviceTables.NetworkListenerStarted = 0;
  for (int g = 1; g <= kGroupCount; ++g) {
    const WirelessConfig* w = WirelessOf(g);
    if (w->Enabled == 0) continue;
    if (w->ConnectType == kConnectSerial) {
      auto* start = new SerialStart{static_cast<uint8_t>(g), w->ComPort, term};
      if (term != kNoTerm) LinkThreadStarted();
      if (!plat::StartThread(RunSerialLink, start, plat::kSmallStack,
                             "[ServiceWirelessCom]串口无线服务线程异常结束")) {
        if (term != kNoTerm) LinkThreadEnded();
        delete start;
      }
    } else if (DeviceTables.NetworkListenerStarted == 0) {
      // One listener serves every network controller; the flag is set even when the thread
      // could not be created, so nothing tries again within the term.
      if (term != kNoTerm) LinkThreadStarted();
      if (!plat::StartThread(RunNetworkListener,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(term)),
                             plat::kSmallStack, "[ServiceWirelessSocket]网络无线服务线程异常结束") &&
          term != kNoTerm)
        LinkThreadEnded();
      DeviceTables.NetworkListenerStarted = 1;
    }
  }
}

}  // namespace dd
