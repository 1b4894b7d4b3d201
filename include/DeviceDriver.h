/* DeviceDriver: the display driver's programming interface. Four functions, callable from C
 * and C++. Every call returns an integer result code: 0 success, 402004 the operation failed
 * or was not answered in time, 402006 a screen address above 12, -1 the socket library could
 * not start, -2..-5 no connection / send failed / no reply length / no reply body. */
#ifndef DEVICEDRIVER_H
#define DEVICEDRIVER_H

/* The functions remove their own arguments from the stack on 32-bit Windows. */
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

#ifdef __cplusplus
extern "C" {
#endif

/* Writes iPort to the log; opens nothing. Always 0. */
DD_EXPORT int DD_CALL OpenDevice(int iPort, int unused);
/* Writes a log line; closes nothing. Always 0. */
DD_EXPORT int DD_CALL CloseDevice(int unused);
/* Asks graphic-text screen iAddr (1-12) for its status: 0 when it answered in time. */
DD_EXPORT int DD_CALL GetDeviceStatus(int iAddr, int unused);
/* Shows ticket pNumber called to window ppWinId on the screens that serve that window (or on
 * screen iAddr alone when none does). pStyle travels with the request; only its length is
 * read. Null texts count as empty. */
DD_EXPORT int DD_CALL ShowCallInfo(int iAddr, const char* pNumber, const char* ppWinId,
                                   const char* pStyle, int unused);

#ifdef __cplusplus
}
#endif

#endif /* DEVICEDRIVER_H */
