// Declaration of DeviceDriver.dll for C# (.NET Framework, .NET, Mono).
// Build the program for x86 (csc /platform:x86, <PlatformTarget>x86</PlatformTarget>): the DLL
// is 32-bit, and an AnyCPU program runs as 64-bit on a 64-bit Windows and cannot load it.
// Texts go as GBK bytes ending in a zero byte (DeviceDriver.Gbk): a `string` parameter would be
// converted by the marshaller into the system's ANSI code page on Windows (UTF-8 on Mono and
// .NET on Linux), and the screen would show other bytes while the call still returns 0.
using System;
using System.Runtime.InteropServices;
using System.Text;

public static class DeviceDriver
{
    // The four functions, stdcall (the Windows API convention). On 64-bit Linux, where Mono
    // runs the tests, there is one convention only and StdCall means it.
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int OpenDeviceFn(int iPort, int unused);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int CloseDeviceFn(int unused);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int GetDeviceStatusFn(int iAddr, int unused);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int ShowCallInfoFn(int iAddr, byte[] pNumber, byte[] ppWinId, byte[] pStyle,
                                       int unused);

    public const int OK = 0, FAILED = 402004, BAD_SCREEN = 402006;
    public const int MaxTicketBytes = 9, MaxWindowBytes = 9, MaxTextBytes = 255;
    public const int MinScreen = 1, MaxScreen = 12;

    public static OpenDeviceFn OpenDevice;
    public static CloseDeviceFn CloseDevice;
    public static GetDeviceStatusFn GetDeviceStatus;
    public static ShowCallInfoFn ShowCallInfo;

    // Loads the library by its full path (the driver reads DeviceDriverConf.ini beside it).
    public static void Load(string path)
    {
        IntPtr module = IsWindows ? LoadLibraryW(path) : dlopen(path, 2 /* RTLD_NOW */);
        if (module == IntPtr.Zero)
            throw new DllNotFoundException("cannot load " + path +
                (IsWindows ? " (error " + Marshal.GetLastWin32Error() + "; 193: this process is 64-bit)" : ""));
        OpenDevice = Bind<OpenDeviceFn>(module, "OpenDevice");
        CloseDevice = Bind<CloseDeviceFn>(module, "CloseDevice");
        GetDeviceStatus = Bind<GetDeviceStatusFn>(module, "GetDeviceStatus");
        ShowCallInfo = Bind<ShowCallInfoFn>(module, "ShowCallInfo");
    }

    // GBK bytes and a terminating zero. Characters GBK lacks become '?': Gbk reports them.
    // .NET Framework and Mono (with its I18N.CJK assembly) know code page 936; .NET Core and
    // .NET 5 and later need Encoding.RegisterProvider(CodePagesEncodingProvider.Instance) once
    // at start-up (package System.Text.Encoding.CodePages).
    public static byte[] Gbk(string text, out bool lossless)
    {
        Encoding gbk = Encoding.GetEncoding(936, EncoderFallback.ReplacementFallback,
                                            DecoderFallback.ReplacementFallback);
        byte[] body = gbk.GetBytes(text);
        lossless = gbk.GetString(body) == text;
        byte[] z = new byte[body.Length + 1];
        Array.Copy(body, z, body.Length);
        return z;
    }

    public static string Meaning(int result)
    {
        switch (result)
        {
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

    static bool IsWindows
    {
        get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
    }

    static T Bind<T>(IntPtr module, string name) where T : class
    {
        // The exports have plain names: "ShowCallInfo", not "_ShowCallInfo@20".
        IntPtr f = IsWindows ? GetProcAddress(module, name) : dlsym(module, name);
        if (f == IntPtr.Zero) throw new EntryPointNotFoundException(name);
        return (T)(object)Marshal.GetDelegateForFunctionPointer(f, typeof(T));
    }

    [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
    static extern IntPtr LoadLibraryW(string path);
    [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true)]
    static extern IntPtr GetProcAddress(IntPtr module, string name);
    [DllImport("libdl.so.2")]
    static extern IntPtr dlopen(string path, int mode);
    [DllImport("libdl.so.2")]
    static extern IntPtr dlsym(IntPtr module, string name);
}
