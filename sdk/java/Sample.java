// Sample: opens, shows ticket A001 called to window 三号窗口 on screen 1, asks screen 1 for its
// status and closes, printing each result with its meaning.
//   javac -encoding UTF-8 -cp jna.jar DeviceDriver.java Sample.java
//   java -cp jna.jar:. Sample LIBRARY [SCREEN TICKET WINDOW]      (Windows: jna.jar;.)
// LIBRARY is the full path of DeviceDriver.dll. A call blocks up to 5 s: a program with a window
// makes it from a worker thread, never from the event dispatch thread.
public class Sample {
    static void show(String what, int result) {
        System.out.println(what + ": " + result + " " + DeviceDriver.meaning(result));
    }

    public static void main(String[] args) {
        if (args.length != 1 && args.length != 4) {
            System.err.println("usage: Sample LIBRARY [SCREEN TICKET WINDOW]");
            System.exit(2);
        }
        int screen = 1;
        try {
            if (args.length == 4) screen = Integer.parseInt(args[1]);
        } catch (NumberFormatException e) {
            System.err.println("the screen must be a number (1-12)");
            System.exit(2);
        }
        String ticket = args.length == 4 ? args[2] : "A001";
        String window = args.length == 4 ? args[3] : "\u4e09\u53f7\u7a97\u53e3";  // 三号窗口
        DeviceDriver dd = null;
        try {
            dd = DeviceDriver.load(new java.io.File(args[0]).getAbsolutePath());
        } catch (UnsatisfiedLinkError e) {  // not loadable, or a 64-bit Java on Windows
            System.err.println("cannot load " + args[0] + ": " + e.getMessage());
            System.exit(2);
        }
        if (!DeviceDriver.isGbk(ticket) || !DeviceDriver.isGbk(window))
            System.out.println("note: the ticket or window holds characters GBK lacks; they go as '?'");
        int failed = 0, r;
        show("OpenDevice", dd.OpenDevice(1, 0));
        r = dd.ShowCallInfo(screen, DeviceDriver.gbk(ticket), DeviceDriver.gbk(window),
                            DeviceDriver.gbk(""), 0);
        show("ShowCallInfo", r);
        failed |= r;
        r = dd.GetDeviceStatus(screen, 0);
        show("GetDeviceStatus", r);
        failed |= r;
        show("CloseDevice", dd.CloseDevice(0));
        System.exit(failed == 0 ? 0 : 1);
    }
}
