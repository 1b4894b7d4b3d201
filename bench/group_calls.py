#!/usr/bin/env python3
"""Acknowledged calls to one controller group: how many a second, and how long each waits, with
1, 4 and 16 calling threads. It measures and prints; it never fails on a figure.

  bench/group_calls.py --linux build/linux [--seconds 8] [--interval 200]

The Linux library is served by `ddtool serve`, with one network controller (`ddtool sim --ack`,
polling every --interval ms) that acknowledges every packet; this process loads the library
through the kit's Python declaration (sdk/python/devicedriver.py) and calls ShowCallInfo for
screen 1 from N threads at once, each call as an application makes it. A group's calls reach
its controller one per poll and wait for the acknowledgement, so the rate follows the polling,
not the number of callers. Runs in a private network namespace (scripts/lib/netns.sh), or on
the host's loopback with a note where none can be made.
"""
import argparse
import json
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "sdk" / "python"))
import harness  # noqa: E402
import devicedriver  # noqa: E402

CONFIG = ("[Log]\nLogLevel=0\n[Wireless1]\nEnabled=1\nConnectType=2\nIP=127.0.0.1\n"
          "HasWirelessACK=1\n[Twp1]\nEnabled=1\nGroupNo=1\nNoInGroup=1\nWidth=8\n"
          "ShowTicketStyle=1\nShowWindows=3\n")
CALLERS = (1, 4, 16)
MAX_CALLS = 2000  # per step, whatever the time


def step(lib, callers, seconds):
    """N threads calling for `seconds`: (calls made, seconds, latencies of 0 in s, 402004s)."""
    ok, failed, lock = [], [0], threading.Lock()
    stop_at = time.monotonic() + seconds
    made = [0]

    def caller(k):
        n = 0
        while time.monotonic() < stop_at:
            with lock:
                if made[0] >= MAX_CALLS:
                    return
                made[0] += 1
            ticket = ("A%03d" % ((k * 100 + n) % 1000)).encode("gbk")
            t0 = time.monotonic()
            r = lib.ShowCallInfo(1, ticket, b"3", b"", 0)
            t1 = time.monotonic()
            with lock:
                if r == 0:
                    ok.append(t1 - t0)
                else:
                    failed[0] += 1
            n += 1

    start = time.monotonic()
    threads = [threading.Thread(target=caller, args=(k,)) for k in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return made[0], time.monotonic() - start, ok, failed[0]


def inner(args):
    work = Path(args.work)
    install = work / "install"
    install.mkdir(parents=True)
    lib_path = install / "libDeviceDriver.so"
    shutil.copy2(Path(args.linux) / "libDeviceDriver.so", lib_path)
    (install / "DeviceDriverConf.ini").write_bytes(CONFIG.replace("\n", "\r\n").encode("gbk"))
    tool = str(Path(args.linux) / "ddtool")
    procs = harness.Procs(work)
    rows = []
    try:
        serve = procs.start([tool, "serve", "--seconds", "600", "--lib", str(lib_path)], "serve",
                            harness.clean_env())
        harness.wait_for(lambda: "serving for" in serve.text() or not serve.alive(), 20, 0.05)
        sim = procs.start([tool, "sim", "--json", "--ack", "--interval", str(args.interval),
                           "--seconds", "600"], "sim", harness.clean_env(), out_suffix=".jsonl")
        if not harness.wait_for(lambda: "open-reply" in sim.text(), 15, 0.05):
            print("group_calls: the controller was not opened", file=sys.stderr)
            return 1
        lib = devicedriver.load(str(lib_path))
        lib.ShowCallInfo(1, b"A000", b"3", b"", 0)  # the first poll after the open
        for callers in CALLERS:
            made, secs, lat, failed = step(lib, callers, args.seconds)
            rows.append({"callers": callers, "calls": made, "seconds": secs, "ok": len(lat),
                         "failed": failed,
                         "median": statistics.median(lat) if lat else None,
                         "p90": statistics.quantiles(lat, n=10)[-1] if len(lat) >= 10 else None,
                         "max": max(lat) if lat else None})
    finally:
        procs.stop_all()
    (work / "rows.json").write_text(json.dumps(rows))
    return 0


def ms(v):
    return "-" if v is None else "%.0f ms" % (v * 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--linux", required=True, help="the linux preset's build folder")
    ap.add_argument("--seconds", type=float, default=8.0, help="seconds per step (default 8)")
    ap.add_argument("--interval", type=int, default=200,
                    help="the simulated controller's pause between polls, ms (default 200)")
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.linux = str(Path(args.linux).resolve())
    if args.inner:
        return inner(args)
    work = Path(args.linux) / "bench-group-calls"
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    network = harness.choose_network("bench/group_calls.py", "fallback")
    cmd = (network or harness.Network("host")).wrap(
        [sys.executable, str(Path(__file__).resolve()), "--inner", "--linux", args.linux,
         "--work", str(work), "--seconds", str(args.seconds), "--interval", str(args.interval)])
    subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=120 + 4 * args.seconds * len(CALLERS))
    try:
        rows = json.loads((work / "rows.json").read_text())
    except (OSError, ValueError):
        print("group_calls: no figures (see %s)" % work)
        return 1
    print("Acknowledged calls to one group, controller polling every %d ms" % args.interval)
    print("| callers | calls | calls/s | answered 0: median | p90 | max | 402004 |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %d | %d | %.1f | %s | %s | %s | %d |" % (
            r["callers"], r["calls"], r["calls"] / r["seconds"] if r["seconds"] else 0,
            ms(r["median"]), ms(r["p90"]), ms(r["max"]), r["failed"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
