/* A pointer to ShowCallInfo declared without __stdcall (the trap), beside the header's own
 * pointer type: each calls once and prints how far the stack pointer moved across the call.
 * The function removes its 20 bytes of arguments itself; a caller that believes it must do so
 * too is left 20 bytes off, which one call survives and a loop does not.
 *   trap_cdecl LIBRARY stdcall|plain */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "DeviceDriver.h"

typedef int (*plain_show_fn)(int, const char*, const char*, const char*, int);

int main(int argc, char** argv) {
  HMODULE lib;
  FARPROC f;
  unsigned long before, after;
  int r;
  if (argc != 3) return 2;
  lib = LoadLibraryA(argv[1]);
  if (lib == NULL) return 2;
  f = GetProcAddress(lib, "ShowCallInfo");
  if (f == NULL) return 2;
  if (strcmp(argv[2], "plain") == 0) {
    plain_show_fn show = (plain_show_fn)(void*)f;
    __asm__ volatile("movl %%esp, %0" : "=r"(before));
    r = show(1, "A001", "3", "", 0);
    __asm__ volatile("movl %%esp, %0" : "=r"(after));
  } else {
    DD_ShowCallInfo_fn show = (DD_ShowCallInfo_fn)(void*)f;
    __asm__ volatile("movl %%esp, %0" : "=r"(before));
    r = show(1, "A001", "3", "", 0);
    __asm__ volatile("movl %%esp, %0" : "=r"(after));
  }
  printf("ShowCallInfo: %d\nstack moved: %ld\n", r, (long)(after - before));
  fflush(stdout);
  return 0;
}
