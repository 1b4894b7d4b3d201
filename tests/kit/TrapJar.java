// A library packed in a jar, as JNA finds it on the class path (linux-x86-64/, win32-x86/):
// JNA unpacks it into a temporary folder and loads that copy, which looks for its
// DeviceDriverConf.ini and writes its Log beside itself, in the temporary folder.
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;

public class TrapJar {
    public interface Plain extends Library {
        int ShowCallInfo(int iAddr, byte[] pNumber, byte[] ppWinId, byte[] pStyle, int unused);
    }

    public static void main(String[] args) throws Exception {
        Plain dd = Native.load("DeviceDriver", Plain.class);
        System.out.println("loaded from " + NativeLibrary.getInstance("DeviceDriver").getFile());
        byte[] z = new byte[1];
        System.out.println("ShowCallInfo: " + dd.ShowCallInfo(1, "A008\0".getBytes("US-ASCII"),
                                                             "3\0".getBytes("US-ASCII"), z, 0));
    }
}
