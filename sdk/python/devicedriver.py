"""Declaration of DeviceDriver.dll for Python (ctypes).

Windows: a 32-bit Python (python -c "import struct; print(struct.calcsize('P') * 8)" says 32);
a 64-bit one cannot load the DLL (OSError, WinError 193). ctypes.WinDLL gives the functions the
stdcall convention they have; ctypes.CDLL would call them as cdecl. On Linux, where the tests run
the same declaration against libDeviceDriver.so, there is one convention and CDLL is it.

Texts go as GBK bytes (ctypes adds the terminating zero to a bytes object). argtypes are set,
so a str passed by mistake is refused (ctypes.ArgumentError) instead of going out as wide
characters, which the screen would show as its first character only.
"""
import ctypes
import os

OK, FAILED, BAD_SCREEN = 0, 402004, 402006
MAX_TICKET_BYTES = MAX_WINDOW_BYTES = 9
MAX_TEXT_BYTES = 255
MIN_SCREEN, MAX_SCREEN = 1, 12

MEANINGS = {
    0: "OK",
    402004: "FAILED: not shown or not answered within 5 s, or refused at once (ticket or window"
            " over 9 bytes, screen 0 or below, text too long); it may still have been shown:"
            " see the log",
    402006: "BAD SCREEN: the screen number is above 12",
    -1: "NO SOCKETS: the socket library did not start",
    -2: "NO SERVER: nothing listens on 127.0.0.1:2011 (during a takeover, passes within seconds)",
    -3: "SEND FAILED: the request could not be sent",
    -4: "NO REPLY: no answer within 6 s (is another program holding port 2011?)",
    -5: "REPLY CUT: the reply ended early",
}


def meaning(result):
    return MEANINGS.get(result, "unknown result")


def gbk(text):
    """GBK bytes of a text; characters GBK lacks become '?'. (bytes, lossless)"""
    data = text.encode("gbk", errors="replace")
    return data, data.decode("gbk", errors="replace") == text


def load(path):
    """Loads the library by its full path: the driver reads DeviceDriverConf.ini beside it."""
    path = os.path.abspath(path)
    lib = ctypes.WinDLL(path) if os.name == "nt" else ctypes.CDLL(path)
    c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
    for name, args in (("OpenDevice", [c_int, c_int]),
                       ("CloseDevice", [c_int]),
                       ("GetDeviceStatus", [c_int, c_int]),
                       ("ShowCallInfo", [c_int, c_char_p, c_char_p, c_char_p, c_int])):
        f = getattr(lib, name)
        f.argtypes = args
        f.restype = c_int
    return lib
