/* Sample: a program that loads the driver at run time, by the library's absolute path.
 *   i686-w64-mingw32-gcc call_loaded.c -I.. -o call_loaded.exe     (Windows, 32-bit)
 *   cc call_loaded.c -I.. -ldl -o call_loaded                      (Linux)
 *   call_loaded LIBRARY [SCREEN TICKET WINDOW]
 * LIBRARY is the full path of DeviceDriver.dll (libDeviceDriver.so): the driver reads
 * DeviceDriverConf.ini and writes its Log folder beside the file it was loaded from.
 * TICKET and WINDOW are passed on as they are: on Windows the command line reaches a program
 * in its ANSI code page, GBK on a Chinese Windows. Without them: A001 to window 三号窗口. */
#include <stdio.h>
#include <stdlib.h>

#include "DeviceDriver.h"
#include "result_text.h"

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE dd_module;
static dd_module dd_load(const char* path) { return LoadLibraryA(path); }
static void* dd_symbol(dd_module m, const char* name) {
  /* The exports have plain names ("ShowCallInfo", not "_ShowCallInfo@20"). */
  return (void*)GetProcAddress(m, name);
}
#else
#include <dlfcn.h>
typedef void* dd_module;
static dd_module dd_load(const char* path) { return dlopen(path, RTLD_NOW); }
static void* dd_symbol(dd_module m, const char* name) { return dlsym(m, name); }
#endif

static void show(const char* what, int result) {
  printf("%s: %d %s\n", what, result, dd_result_text(result));
}

int main(int argc, char** argv) {
  const char* ticket = "A001";
  const char* window = "\xC8\xFD\xBA\xC5\xB4\xB0\xBF\xDA"; /* 三号窗口 in GBK */
  int screen = 1;
  dd_module lib;
  /* The pointer types of the header carry the calling convention (__stdcall on Windows). */
  DD_OpenDevice_fn open_device;
  DD_CloseDevice_fn close_device;
  DD_GetDeviceStatus_fn get_status;
  DD_ShowCallInfo_fn show_call;
  int failed = 0;
  int r;

  if (argc != 2 && argc != 5) {
    fprintf(stderr, "usage: %s LIBRARY [SCREEN TICKET WINDOW]\n", argv[0]);
    return 2;
  }
  if (argc == 5) {
    char* end;
    long n = strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || n < -1000000L || n > 1000000L) {
      fprintf(stderr, "the screen must be a number (1-12)\n");
      return 2;
    }
    screen = (int)n;
    ticket = argv[3];
    window = argv[4];
  }
  lib = dd_load(argv[1]);
  if (lib == NULL) {
    /* On Windows, error 193 here: a 64-bit program (the DLL is 32-bit). */
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  /* A function pointer and a data pointer convert through the cast, as every loader does. */
  open_device = (DD_OpenDevice_fn)dd_symbol(lib, "OpenDevice");
  close_device = (DD_CloseDevice_fn)dd_symbol(lib, "CloseDevice");
  get_status = (DD_GetDeviceStatus_fn)dd_symbol(lib, "GetDeviceStatus");
  show_call = (DD_ShowCallInfo_fn)dd_symbol(lib, "ShowCallInfo");
  if (!open_device || !close_device || !get_status || !show_call) {
    fprintf(stderr, "%s lacks one of the four functions\n", argv[1]);
    return 2;
  }

  r = open_device(1, 0);
  show("OpenDevice", r);
  r = show_call(screen, ticket, window, "", 0);
  show("ShowCallInfo", r);
  failed |= r != DD_RESULT_OK;
  r = get_status(screen, 0);
  show("GetDeviceStatus", r);
  failed |= r != DD_RESULT_OK;
  r = close_device(0);
  show("CloseDevice", r);
  fflush(stdout);
  /* The library stays loaded until the process ends: its threads serve other processes. */
  return failed;
}
