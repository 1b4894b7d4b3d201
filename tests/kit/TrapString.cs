// The declaration an integrator writes first: texts as `string`. The marshaller converts them
// itself (to the ANSI code page on Windows, to UTF-8 here), so the driver gets other bytes
// than GBK and still answers 0. tests/kit/run shows what the screen then receives.
using System;
using System.Runtime.InteropServices;

public static class TrapString
{
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    delegate int ShowCallInfoFn(int iAddr, string pNumber, string ppWinId, string pStyle, int unused);

    [DllImport("libdl.so.2")] static extern IntPtr dlopen(string path, int mode);
    [DllImport("libdl.so.2")] static extern IntPtr dlsym(IntPtr module, string name);

    public static int Main(string[] args)
    {
        IntPtr m = dlopen(args[0], 2);
        var show = (ShowCallInfoFn)Marshal.GetDelegateForFunctionPointer(dlsym(m, "ShowCallInfo"),
                                                                         typeof(ShowCallInfoFn));
        int r = show(1, args[1], args[2], "", 0);
        Console.WriteLine("ShowCallInfo: " + r);
        return 0;
    }
}
