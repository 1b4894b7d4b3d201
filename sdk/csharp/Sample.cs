// Sample: opens, shows ticket A001 called to window 三号窗口 on screen 1, asks screen 1 for its
// status and closes, printing each result with its meaning.
//   mcs -platform:x86 -out:Sample.exe Sample.cs DeviceDriver.cs      (or csc /platform:x86)
//   Sample.exe LIBRARY [SCREEN TICKET WINDOW]
// LIBRARY is the full path of DeviceDriver.dll. Call the driver off the user interface thread:
// a call blocks up to 5 s.
using System;

public static class Sample
{
    static void Show(string what, int result)
    {
        Console.WriteLine(what + ": " + result + " " + DeviceDriver.Meaning(result));
    }

    public static int Main(string[] args)
    {
        if (args.Length != 1 && args.Length != 4)
        {
            Console.Error.WriteLine("usage: Sample LIBRARY [SCREEN TICKET WINDOW]");
            return 2;
        }
        int screen = 1;
        if (args.Length == 4 && !int.TryParse(args[1], out screen))
        {
            Console.Error.WriteLine("the screen must be a number (1-12)");
            return 2;
        }
        string ticket = args.Length == 4 ? args[2] : "A001";
        string window = args.Length == 4 ? args[3] : "三号窗口";
        try
        {
            DeviceDriver.Load(args[0]);
        }
        catch (Exception e)  // DllNotFoundException, EntryPointNotFoundException, BadImageFormatException
        {
            Console.Error.WriteLine(e.Message);
            return 2;
        }
        bool ticketOk, windowOk;
        byte[] t = DeviceDriver.Gbk(ticket, out ticketOk);
        byte[] w = DeviceDriver.Gbk(window, out windowOk);
        if (!ticketOk || !windowOk)
            Console.WriteLine("note: the ticket or window holds characters GBK lacks; they go as '?'");

        int failed = 0, r;
        Show("OpenDevice", DeviceDriver.OpenDevice(1, 0));
        bool styleOk;
        r = DeviceDriver.ShowCallInfo(screen, t, w, DeviceDriver.Gbk("", out styleOk), 0);
        Show("ShowCallInfo", r);
        failed |= r;
        r = DeviceDriver.GetDeviceStatus(screen, 0);
        Show("GetDeviceStatus", r);
        failed |= r;
        Show("CloseDevice", DeviceDriver.CloseDevice(0));
        return failed == 0 ? 0 : 1;
    }
}
