/* Sample: a program linked against DeviceDriver.dll through its import library.
 *   mingw:  i686-w64-mingw32-gcc call_linked.c -I.. -L.. -lDeviceDriver -o call_linked.exe
 *   MSVC:   cl /I.. call_linked.c ..\DeviceDriver.lib   (x86 tools: the DLL is 32-bit)
 * Windows loads the DLL from the program's own folder first: put the program beside it, with
 * DeviceDriverConf.ini. It shows ticket A001 called to window 三号窗口 on screen 1, asks
 * screen 1 for its status and prints each result with its meaning. */
#include <stdio.h>

#include "DeviceDriver.h"
#include "result_text.h"

/* The texts are GBK bytes ending in a zero byte. 三号窗口 ("window three") is written as its
 * GBK bytes so that the program sends the same bytes whatever encoding its source is kept in. */
static const char kTicket[] = "A001";
static const char kWindow[] = "\xC8\xFD\xBA\xC5\xB4\xB0\xBF\xDA";

static void show(const char* what, int result) {
  printf("%s: %d %s\n", what, result, dd_result_text(result));
}

int main(void) {
  int failed = 0;
  int r;
  r = OpenDevice(1, 0);
  show("OpenDevice", r);
  /* ShowCallInfo blocks up to 5 s (the screen's acknowledgement): a program with a window
   * calls it from a worker thread. */
  r = ShowCallInfo(1, kTicket, kWindow, "", 0);
  show("ShowCallInfo", r);
  failed |= r != DD_RESULT_OK;
  r = GetDeviceStatus(1, 0);
  show("GetDeviceStatus", r);
  failed |= r != DD_RESULT_OK;
  r = CloseDevice(0);
  show("CloseDevice", r);
  fflush(stdout);
  return failed;
}
