// The library's entry point: the platform loader's notifications. Loading stores where the
// library lies, writes the load line, reads the configuration and starts the request server;
// unloading writes the unload line and stops nothing, since the driver's threads never end. At
// a process end the unload path writes the unload line first, takes no lock and waits for
// nothing: a hung exit would keep port 2011 from every later process.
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

namespace {

// Told once at load: a process end takes no lock, and finding a module's export takes the
// loader's. Wine's own ntdll exports wine_get_version; Windows' has no such export.
bool g_under_wine = false;

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      g_under_wine = RunningUnderWine();
      // Pinned: the driver's threads run until the process ends, so the code they run must
      // never be unmapped by a FreeLibrary.
      HMODULE pinned = nullptr;
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCSTR>(&AnchorInLibrary), &pinned);
      OnLoad(reinterpret_cast<const void*>(module));
      break;
    }
    case DLL_PROCESS_DETACH:
      // A non-null `reserved` is a process end (a FreeLibrary, which the pin makes a no-op,
      // would pass null). Windows has ended the other threads already, wherever they were, and
      // documents that a detach at a process end should do no clean-up: the system closes the
      // process's handles, sockets among them, itself. So the unload line comes first, written
      // without a lock, and nothing else is done on Windows.
      if (reserved != nullptr) {
        plat::MarkProcessEnding();
        OnUnload(true);
        // Only for Wine: a process ended while its threads waited on the listening socket of
        // port 2011 can leave it listening there with nobody to accept, and the next process
        // could neither claim the port nor be answered on it.
        if (g_under_wine) dd::ReleaseRequestPort();
      } else {
        OnUnload(false);
      }
      break;
    case DLL_THREAD_DETACH:
      // An application thread that called us and now ends: its socket-wait event goes with it.
      plat::ReleaseThreadWaitEvent();
      break;
    default:  // thread attach: nothing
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
