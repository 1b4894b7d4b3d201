// Declaration of DeviceDriver.dll for Java through JNA (com.sun.jna, 5.x).
// Windows: a 32-bit Java (System.getProperty("sun.arch.data.model") is "32"); a 64-bit one
// cannot load the DLL ("%1 is not a valid Win32 application", error 193).
// The calling convention is stdcall on Windows (the Windows API's) and C elsewhere; the names
// are the plain ones, so no StdCallFunctionMapper (it would look for "ShowCallInfo@20").
// Texts go as byte[] holding GBK bytes and a terminating zero: a String parameter is converted
// by JNA with its own default encoding (UTF-8 on most systems), not GBK.
// Load the library from its install folder by its full path, never from a copy unpacked out of
// a jar: the driver reads DeviceDriverConf.ini beside the file it was loaded from.
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.util.HashMap;
import java.util.Map;

public interface DeviceDriver extends Library {
    int OK = 0, FAILED = 402004, BAD_SCREEN = 402006;
    int MAX_TICKET_BYTES = 9, MAX_WINDOW_BYTES = 9, MAX_TEXT_BYTES = 255;
    int MIN_SCREEN = 1, MAX_SCREEN = 12;

    int OpenDevice(int iPort, int unused);
    int CloseDevice(int unused);
    int GetDeviceStatus(int iAddr, int unused);
    int ShowCallInfo(int iAddr, byte[] pNumber, byte[] ppWinId, byte[] pStyle, int unused);

    static DeviceDriver load(String absolutePath) {
        Map<String, Object> options = new HashMap<>();
        options.put(Library.OPTION_CALLING_CONVENTION,
                    Platform.isWindows() ? com.sun.jna.win32.StdCallLibrary.STDCALL_CONVENTION
                                         : com.sun.jna.Function.C_CONVENTION);
        return Native.load(absolutePath, DeviceDriver.class, options);
    }

    // GBK bytes and a terminating zero; characters GBK lacks become '?'.
    static byte[] gbk(String text) {
        CharsetEncoder e = Charset.forName("GBK").newEncoder()
            .onMalformedInput(CodingErrorAction.REPLACE)
            .onUnmappableCharacter(CodingErrorAction.REPLACE);
        try {
            ByteBuffer b = e.encode(CharBuffer.wrap(text));
            byte[] z = new byte[b.remaining() + 1];
            b.get(z, 0, b.remaining());
            return z;
        } catch (java.nio.charset.CharacterCodingException x) {
            throw new IllegalStateException(x);  // REPLACE never throws
        }
    }

    static boolean isGbk(String text) {
        return Charset.forName("GBK").newEncoder().canEncode(text);
    }

    static String meaning(int result) {
        switch (result) {
            case 0: return "OK";
            case 402004: return "FAILED: not shown or not answered within 5 s, or refused at once (ticket or window over 9 bytes, screen 0 or below, text too long); it may still have been shown: see the log";
            case 402006: return "BAD SCREEN: the screen number is above 12";
            case -1: return "NO SOCKETS: the socket library did not start";
            case -2: return "NO SERVER: nothing listens on 127.0.0.1:2011 (during a takeover, passes within seconds)";
            case -3: return "SEND FAILED: the request could not be sent";
            case -4: return "NO REPLY: no answer within 6 s (is another program holding port 2011?)";
            case -5: return "REPLY CUT: the reply ended early";
            default: return "unknown result";
        }
    }
}
