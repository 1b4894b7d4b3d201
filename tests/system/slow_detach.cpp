// A library whose detach at a process end takes as long as it is told: loaded before the
// driver, it is detached after it, so that an ending process keeps its handles (a controller
// listener, a serial port) for that long after the driver's own detach, as a host whose other
// libraries are slow to detach does.
#include <windows.h>

namespace {
DWORD g_delay_ms = 0;
}  // namespace

extern "C" __declspec(dllexport) void SetDetachDelay(unsigned milliseconds) {
  g_delay_ms = milliseconds;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr && g_delay_ms > 0) Sleep(g_delay_ms);
  return TRUE;
}
