// The library's entry point: the platform loader's notifications. Loading stores where the
// library lies, writes the load line, reads the configuration and starts the request server;
// unloading writes the unload line and stops nothing, since the driver's threads never end. At
// a process end the unload path takes no lock and waits for nothing: a hung exit would keep
// port 2011 from every later process.
// This is the one file outside src/platform/ that speaks to each system's loader directly.
#include "core/config.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "core/thread_guard.h"
#include "driver/request_server.h"
#include "platform/platform.h"
#include "wireless/oper_queue.h"

namespace {

// An address inside this library, from which its folder is found.
void AnchorInLibrary() {}

void OnLoad(const void* address_in_library) {
  dd::InstallThreadFailureReporter();
  dd::SetLibraryFolder(plat::ModuleFolder(address_in_library));
  dd::WriteLog(dd::kLogTwp, "[DllMain]-------------动态库加载------------------");
  // The queues are empty before the configuration is read, and both before any thread starts.
  dd::ResetQueues();
  dd::InitializeData();
  dd::StartRequestServer();
}

constexpr char kUnloadLine[] = "[DllMain]-------------动态库卸载------------------";

// A process that ends has had its other threads stopped wherever they were, possibly inside a
// lock (the log writer's, the C library's): the line is written alone, without one.
void OnUnload(bool process_ending) {
  if (process_ending)
    dd::WriteLogAtProcessEnd(dd::kLogTwp, kUnloadLine);
  else
    dd::WriteLog(dd::kLogTwp, kUnloadLine);
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      // Pinned: the driver's threads run until the process ends, so the code they run must
      // never be unmapped by a FreeLibrary.
      HMODULE pinned = nullptr;
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCSTR>(&AnchorInLibrary), &pinned);
      OnLoad(reinterpret_cast<const void*>(module));
      break;
    }
    case DLL_PROCESS_DETACH:
      // A process that ends (rather than a FreeLibrary, which the pin makes a no-op) has had its
      // other threads ended already, possibly inside a lock. The listening socket of port 2011
      // is closed here: under Wine a process ended while its threads waited on the socket can
      // leave it listening with nobody to accept, and the next process could neither claim the
      // port nor be answered on it.
      if (reserved != nullptr) {
        plat::MarkProcessEnding();
        dd::ReleaseRequestPort();
      }
      OnUnload(reserved != nullptr);
      break;
    default:  // thread attach and detach: nothing
      break;
  }
  return TRUE;
}

#else

// The shared object is linked with -z nodelete, so a dlclose never unmaps it either.
__attribute__((constructor)) static void DeviceDriverLoad() {
  OnLoad(reinterpret_cast<const void*>(&AnchorInLibrary));
}

// Runs at exit() while the other threads still run (they end with the process): the normal
// writer is safe here, its locks are held only by live threads and only for one write.
__attribute__((destructor)) static void DeviceDriverUnload() { OnUnload(false); }

#endif
