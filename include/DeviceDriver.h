/* DeviceDriver: the display driver's programming interface. Four functions, callable from C
 * and C++ (C89 or later).
 *
 * The library is 32-bit: on Windows, DeviceDriver.dll loads only into a 32-bit (x86) process.
 * Its four exports have plain names (OpenDevice, CloseDevice, GetDeviceStatus, ShowCallInfo,
 * ordinals 1-4) and the Windows API calling convention (__stdcall: the function removes its
 * arguments from the stack). Link with DeviceDriver.lib (MSVC, lld-link) or libDeviceDriver.dll.a
 * (mingw) from the kit, or load the library at run time (LoadLibrary and GetProcAddress with the
 * plain names, through the pointer types below).
 *
 * Texts: every text argument is GBK bytes ending in a zero byte (code page 936, what a Chinese
 * Windows calls "ANSI"); never UTF-8 or UTF-16. The driver sends the bytes as they are.
 *
 * Threads: every function may be called from any thread, and from several threads at once. The
 * two request-sending functions block the calling thread (see each function): call them off a
 * user interface thread. Calls for screens of one controller group are served one at a time.
 *
 * Where the driver looks: DeviceDriverConf.ini and the Log folder beside the library file
 * itself (not the program's working folder), read once when the library is loaded.
 *
 * Results: DD_RESULT_* below. integrating.md, beside this header in the release's sdk folder,
 * gives every cause of each and what the application should do. */
#ifndef DEVICEDRIVER_H
#define DEVICEDRIVER_H

/* The library exists only as 32-bit code: a 64-bit process cannot load it (LoadLibrary fails
 * with ERROR_BAD_EXE_FORMAT, 193). Build the calling program for x86. */
#if defined(_WIN64)
#error "DeviceDriver.dll is a 32-bit DLL: a 64-bit process cannot load it (LoadLibrary error 193). Build this program for 32-bit x86."
#endif

/* The functions remove their own arguments from the stack on 32-bit Windows. A caller that
 * declares them without it (a plain function pointer, Pascal's default "register") passes
 * its arguments wrongly or loses its stack: every declaration must say stdcall. */
#if defined(_WIN32) && !defined(_WIN64)
#define DD_CALL __stdcall
#else
#define DD_CALL
#endif

/* Windows names the exports in the library's .def file; elsewhere they are the only symbols
 * of default visibility. */
#if defined(_WIN32)
#define DD_EXPORT
#else
#define DD_EXPORT __attribute__((visibility("default")))
#endif

/* Result codes. The exported functions return one of these; the negative ones come from the
 * local connection to the request server on 127.0.0.1:2011. */
#define DD_RESULT_OK 0
#define DD_RESULT_NO_SOCKETS (-1)       /* the socket library could not start (or an internal failure) */
#define DD_RESULT_NO_CONNECTION (-2)    /* nothing listens on 127.0.0.1:2011 */
#define DD_RESULT_SEND_FAILED (-3)      /* the request could not be sent */
#define DD_RESULT_NO_REPLY_LENGTH (-4)  /* no reply length arrived within 6 s */
#define DD_RESULT_NO_REPLY_BODY (-5)    /* no reply body arrived within 6 s */
#define DD_RESULT_FAILED 402004         /* the screen did not take the call or did not answer in time */
#define DD_RESULT_BAD_ADDRESS 402006    /* a screen address above 12 */

/* Limits, in bytes of GBK text without the terminating zero byte. */
#define DD_MAX_TICKET_BYTES 9    /* ticket number (pNumber): a longer one gets 402004 at once */
#define DD_MAX_WINDOW_BYTES 9    /* window (ppWinId): a longer one gets 402004 at once */
#define DD_MAX_TEXT_BYTES 255    /* a screen's text once the ticket and window are filled in */
/* Screen numbers: the [Twp1]..[Twp12] sections of DeviceDriverConf.ini. Above 12: 402006 at
 * once; 0 or below: 402004 at once. */
#define DD_MIN_SCREEN 1
#define DD_MAX_SCREEN 12

/* How long a call may block, in milliseconds. A screen's answer is waited for at most
 * DD_ANSWER_WAIT_MS; the caller waits at most DD_REPLY_WAIT_MS for each part of the reply. */
#define DD_ANSWER_WAIT_MS 5000
#define DD_REPLY_WAIT_MS 6000

#ifdef __cplusplus
extern "C" {
#endif

/* Writes iPort to the log; opens nothing and does not block. Always 0. Not needed before the
 * other functions. */
DD_EXPORT int DD_CALL OpenDevice(int iPort, int unused);

/* Writes a log line; closes nothing and does not block. Always 0. */
DD_EXPORT int DD_CALL CloseDevice(int unused);

/* Asks TWP screen iAddr (1-12) for its status and blocks until the screen answers or
 * DD_ANSWER_WAIT_MS pass: a status query always waits for the screen, up to 5 s (and up to
 * 6 s a reply part when the request server does not answer).
 * 0: the screen answered in time (no status content reaches the caller).
 * 402004: no answer within 5 s (also a screen not enabled in the configuration), or the
 *         screen number is 0 or negative. 402006: iAddr above 12 (nothing sent). Negative: the local connection
 *         (DD_RESULT_NO_SOCKETS .. DD_RESULT_NO_REPLY_BODY). */
DD_EXPORT int DD_CALL GetDeviceStatus(int iAddr, int unused);

/* Shows ticket pNumber called to window ppWinId on the screens that serve that window (or on
 * screen iAddr alone when none does). pNumber and ppWinId: GBK bytes ending in a zero byte,
 * at most DD_MAX_TICKET_BYTES and DD_MAX_WINDOW_BYTES. pStyle travels with the request; only
 * its length is read. Null texts count as empty.
 * Blocks until the packet is queued, or, where the group's controller acknowledges
 * (HasWirelessACK=1), until the screen acknowledged it or DD_ANSWER_WAIT_MS passed; calls
 * of one group are served one after another.
 * 0: queued (and acknowledged where the controller acknowledges).
 * 402004: not acknowledged within 5 s (the screen MAY STILL SHOW the call: do not repeat it
 *         blindly; a screen not enabled in the configuration also ends so), or refused at once: a ticket or window over 9 bytes, a screen number 0
 *         or negative, a text over 255 bytes. 402006: iAddr above 12 (nothing sent).
 * Negative: the local connection (DD_RESULT_NO_SOCKETS .. DD_RESULT_NO_REPLY_BODY); -2
 *         also while another process takes over the request server, for a few seconds. */
DD_EXPORT int DD_CALL ShowCallInfo(int iAddr, const char* pNumber, const char* ppWinId,
                                   const char* pStyle, int unused);

/* Pointer types for a program that loads the library at run time (LoadLibrary with the DLL's
 * absolute path, then GetProcAddress(module, "ShowCallInfo") and so on; dlopen and dlsym on
 * Linux). They carry DD_CALL: a pointer without it calls the functions wrongly. */
typedef int(DD_CALL* DD_OpenDevice_fn)(int iPort, int unused);
typedef int(DD_CALL* DD_CloseDevice_fn)(int unused);
typedef int(DD_CALL* DD_GetDeviceStatus_fn)(int iAddr, int unused);
typedef int(DD_CALL* DD_ShowCallInfo_fn)(int iAddr, const char* pNumber, const char* ppWinId,
                                         const char* pStyle, int unused);

#ifdef __cplusplus
}
#endif

#endif /* DEVICEDRIVER_H */
