"""Sample: opens, shows ticket A001 called to window 三号窗口 on screen 1, asks screen 1 for its
status and closes, printing each result with its meaning.

    python sample.py LIBRARY [SCREEN TICKET WINDOW]

LIBRARY is the full path of DeviceDriver.dll. A call blocks up to 5 s: a program with a window
makes it from a worker thread.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicedriver  # noqa: E402


def show(what, result):
    print("%s: %d %s" % (what, result, devicedriver.meaning(result)), flush=True)


def main(argv):
    if len(argv) not in (2, 5):
        print("usage: sample.py LIBRARY [SCREEN TICKET WINDOW]", file=sys.stderr)
        return 2
    screen, ticket, window = 1, "A001", "三号窗口"
    if len(argv) == 5:
        ticket, window = argv[3], argv[4]
        try:
            screen = int(argv[2])
        except ValueError:
            print("the screen must be a number (1-12)", file=sys.stderr)
            return 2
    try:
        lib = devicedriver.load(argv[1])
    except (OSError, AttributeError) as e:  # not loadable (WinError 193: a 64-bit Python)
        print("cannot load %s: %s" % (argv[1], e), file=sys.stderr)
        return 2
    t, t_ok = devicedriver.gbk(ticket)
    w, w_ok = devicedriver.gbk(window)
    if not (t_ok and w_ok):
        print("note: the ticket or window holds characters GBK lacks; they go as '?'")
    failed = 0
    show("OpenDevice", lib.OpenDevice(1, 0))
    r = lib.ShowCallInfo(screen, t, w, b"", 0)
    show("ShowCallInfo", r)
    failed |= r != 0
    r = lib.GetDeviceStatus(screen, 0)
    show("GetDeviceStatus", r)
    failed |= r != 0
    show("CloseDevice", lib.CloseDevice(0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
