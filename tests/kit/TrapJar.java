// A library packed in a jar, as JNA finds it on the class path (linux-x86-64/, win32-x86/):
// JNA unpacks it into a temporary folder and loads that copy, which looks for its
// DeviceDriverConf.ini and writes its Log beside itself, in the temporary folder.
import com.sun.jna.Library;
import com.sun.jna.Native;

public class TrapJar {
    public interface Plain extends Library {
        int ShowCallInfo(int iAddr, byte[] pNumber, byte[] ppWinId, byte[] pStyle, int unused);
    }

    public static void main(String[] args) throws Exception {
        Plain dd = Native.load("DeviceDriver", Plain.class);
        // Where the loaded copy is (JNA gives it a name of its own): the process's mapped files
        // on Linux.
        java.io.File maps = new java.io.File("/proc/self/maps");
        if (maps.exists()) {
            for (String line : java.nio.file.Files.readAllLines(maps.toPath())) {
                int at = line.indexOf('/');
                String tmp = System.getProperty("jna.tmpdir", "/tmp");
                if (at >= 0 && line.substring(at).startsWith(tmp)) {
                    System.out.println("loaded from " + line.substring(at));
                    break;
                }
            }
        }
        byte[] z = new byte[1];
        System.out.println("ShowCallInfo: " + dd.ShowCallInfo(1, "A008\0".getBytes("US-ASCII"),
                                                             "3\0".getBytes("US-ASCII"), z, 0));
    }
}
