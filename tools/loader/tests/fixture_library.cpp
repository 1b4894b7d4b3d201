// A stand-in for the driver library for the loader's tests: the four exports of the public
// header, each answering a number of its own so that a test sees which one a pointer reached,
// and none of the driver's threads or ports. Built once whole (LACKING=0) and once without each
// export in turn (LACKING=1..4: OpenDevice, CloseDevice, GetDeviceStatus, ShowCallInfo).
#include <cstring>

#include "DeviceDriver.h"

#ifdef _WIN32
#define FIXTURE_EXPORT __declspec(dllexport)
#else
#define FIXTURE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

#if LACKING != 1
FIXTURE_EXPORT int DD_CALL OpenDevice(int port, int unused) { return 1000 + port + unused; }
#endif
#if LACKING != 2
FIXTURE_EXPORT int DD_CALL CloseDevice(int unused) { return 2000 + unused; }
#endif
#if LACKING != 3
FIXTURE_EXPORT int DD_CALL GetDeviceStatus(int address, int unused) {
  return 3000 + address + unused;
}
#endif
#if LACKING != 4
FIXTURE_EXPORT int DD_CALL ShowCallInfo(int address, const char* number, const char* window,
                                        const char* style, int unused) {
  return 4000 + address +
         static_cast<int>(std::strlen(number) + std::strlen(window) + std::strlen(style)) + unused;
}
#endif

}  // extern "C"
