// The declaration an integrator writes first with JNA: texts as String. JNA converts them with
// its default encoding (the system's, UTF-8 on most; the jna.encoding property, when the whole
// program sets it); tests/kit/run shows what the screen then receives.
import com.sun.jna.Library;
import com.sun.jna.Native;

public class TrapString {
    public interface Plain extends Library {
        int ShowCallInfo(int iAddr, String pNumber, String ppWinId, String pStyle, int unused);
    }

    public static void main(String[] args) {
        Plain dd = Native.load(args[0], Plain.class);
        System.out.println("ShowCallInfo: " + dd.ShowCallInfo(1, args[1], args[2], "", 0));
    }
}
