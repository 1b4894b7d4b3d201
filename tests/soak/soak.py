#!/usr/bin/env python3
"""Soak run: steady traffic on the real library for minutes, to show that nothing leaks.

One application process (tests/soak/soak_host.cpp) loads the driver library and serves; four
controller groups are played by `ddtool sim`: group 1 network and acknowledging, group 2
network and not acknowledging, group 3 serial (COM7, a pseudo-terminal) and acknowledging,
group 4 serial (COM8) and not acknowledging. Every controller polls and answers status
queries. Callers send show-call and status requests without pause to 127.0.0.1:2011, and
every few seconds a `ddtool call` / `ddtool status` process calls through the exported
functions. Once a minute a controller is pulled for 15 seconds and brought back: in turn the
serial one of group 4 (its line is tried again every ReconnectSeconds) and the network one of
group 2.
A serial line stalls now and then: the controller of group 3 keeps polling but its end of the
line stops taking bytes (output held on the pseudo-terminal), so that the driver's answers on
that line cannot drain; for %(stall)d s of every %(period)d s, or in a shorter run once, for a
third of the run (none in a run under 47 s).
The run starts shortly before midnight of the log's UTC+8 date (through the driver's clock
offset variable), so the log changes files during the run.

The host prints what it holds every 2 seconds: threads, open descriptors (Linux) or handles
(Windows), resident memory and address space. The table shows the lowest value of each over
the first 20 seconds ("start"), over the last 20 seconds before each full minute, over the
last 20 seconds (at most half) of each stall ("stall N"), and over 5 quiet seconds after the
traffic stops ("end"). The run fails when any row exceeds start by more than a bound, when
the most threads or handles seen over a stall exceed the most seen over start by more than their
bound (a stalled line must not pile up threads, even for a while), or when any request gets an
answer other than the expected one:

  threads        + %(threads)d
  handles        + %(handles)d      (descriptors on Linux); on Windows %(per_thread)d more for each
                      thread that the row, or the stall's most, holds over start
  resident       + %(resident)d MiB
  address space  + %(address)d MiB

Expected answers: 0 for every call (groups 2 and 4 do not wait for their screens, so their
calls are queued even while their controller is away) and for every status query, except the
status queries of a group while its controller is away, which must get 402004 (reply "1"); a
query that starts within %(grace)d seconds of the pull or of the return may get either. The calls
and queries of the stalled group may get either from the stall's start to %(grace)d seconds after
its end, and at least one of them must fail in each stall (else the stall did not bite); every
other group keeps its normal answers through the stall.

  tests/soak/soak.py [--minutes N] [--linux DIR] [--win32 DIR] [--only linux|win32]

Each build runs in a network namespace of its own (`unshare -rn`, as scripts/lib/netns.sh
says), in a folder of its own, both builds at the same time; each is stopped after N minutes
plus three. Where no namespace can be made the run stops (exit 2) unless
DD_ALLOW_HOST_NETWORK=1 lets the builds run one after the other on the machine's loopback.
The last line is "soak: P passed, F failed" (one per build); exit 1 when a build failed, 2 when
none could run.
"""
import argparse
import datetime
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SELF = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
import harness  # noqa: E402  (tests/harness.py: processes, requests, namespaces, Wine)
from harness import REPLY_FAILED, REPLY_OK, read_text, show_request, status_request  # noqa: E402
from harness import wait_for  # noqa: E402

BOUND_THREADS = 6
# What the Windows build holds over its start during a stall and a pull, by kind (the host's
# kinds lines, summed up under the table), is none of it a leak:
# - per thread, up to HANDLES_PER_THREAD while it lives: the C++ runtime's own handle of the
#   thread and an event for it, from its first wait on a condition variable (nearly every
#   thread of the driver waits on one), Wine's event for a thread that has made a blocking
#   socket call, and under Wine the library's own wait event for a thread that has waited for
#   a socket to become readable (a stall adds its line's two frame workers, the one writing
#   and the one waiting for the line, and now and then a parked acceptor). So the handles
#   allowed grow with the threads over the start, which BOUND_THREADS bounds;
# - made once and kept for good, since their objects live as long as the process: two
#   semaphores for a condition variable at its first wait, which for two of them comes only
#   now (the serving term's at the first pause before a serial line is tried again, a serial
#   line's delivery turn when a delivery first waits for the stalled line: 4 in all), and an
#   event for a mutex at its first contention;
# - what is in flight: the callers' connections and the event of each handler waiting for its
#   answer (one caller per group, and the tool).
# BOUND_HANDLES covers the last two. Descriptors on Linux take nothing per thread. A call that
# does not wait for its screen holds no event while it is queued, however long its controller
# is away; when each held one, a pull held 6 to 8 more at a stall's most.
BOUND_HANDLES = 16
HANDLES_PER_THREAD = 4
BOUND_RESIDENT_MIB = 8
BOUND_ADDRESS_MIB = 32

COM_PORTS = {3: 7, 4: 8}          # serial groups and their ComPort
NET_IP = {1: "127.0.0.1", 2: "127.0.0.2"}
ACKS = {1: True, 2: False, 3: True, 4: False}
PULLED_GROUPS = (4, 2)            # minute by minute in turn: a serial, then a network controller
PULL_AT_S, PULL_FOR_S = 25, 15    # within each minute
# Status queries this close to a pull or a return may go either way: a serial line is tried
# again every 5 seconds (ReconnectSeconds), then the calls queued meanwhile go out first.
PULL_GRACE_S = 12
# The stalled line, and when: the stall's share and place within each period.
STALLED_GROUP = 3
STALL_PERIOD_S, STALL_FOR_S = 180, 60
STALL_AT_SHARE = 0.45             # a stall starts this far into its period
PROBE_EVERY_MS = 2000
START_WINDOW_S = (4, 20)
ROW_WINDOW_S = 20
QUIET_S = 6
CLOCK_VARIABLE = "DEVICEDRIVER_CLOCK_OFFSET_SECONDS"
UTC8 = datetime.timezone(datetime.timedelta(hours=8))


class Stop(Exception):
    pass


def config_text():
    out = ["[Log]", "LogLevel=1", ""]
    for g in (1, 2, 3, 4):
        out.append("[Wireless%d]" % g)
        out.append("Enabled=1")
        if g in NET_IP:
            out += ["ConnectType=2", "IP=" + NET_IP[g]]
        else:
            out += ["ConnectType=1", "ComPort=%d" % COM_PORTS[g]]
        out += ["HasWirelessACK=%d" % ACKS[g], ""]
    for g in (1, 2, 3, 4):
        out += ["[Twp%d]" % g, "Enabled=1", "GroupNo=%d" % g, "NoInGroup=%d" % g,
                "ShowTicketStyle=1", "ShowWindows=%d" % (10 + g), ""]
    return "\r\n".join(out)


def stall_plan(seconds):
    """(start, end) of each stall of the line, in seconds into the traffic: STALL_FOR_S of every
    STALL_PERIOD_S, or in a shorter run one stall of the same share of the run; each ends at
    least 10 s before the traffic does, so that the run sees the line come back."""
    period = STALL_PERIOD_S if seconds >= STALL_PERIOD_S else seconds
    length = STALL_FOR_S * period / STALL_PERIOD_S
    plan = []
    while True:
        at = len(plan) * period + STALL_AT_SHARE * period
        if at + length > seconds - 10:
            return plan
        plan.append((int(round(at)), int(round(at + length))))


# ---- one build ---------------------------------------------------------------------------------

class Build:
    def __init__(self, label, folder, sim_tool, work):
        self.label = label
        self.wine = label == "win32"
        self.dir = Path(folder).resolve()
        exe = ".exe" if self.wine else ""
        self.lib = self.dir / ("DeviceDriver.dll" if self.wine else "libDeviceDriver.so")
        self.tool = next((p for p in (self.dir / ("ddtool" + exe),
                                      self.dir / "tools/ddtool" / ("ddtool" + exe)) if p.exists()),
                         self.dir / ("ddtool" + exe))
        self.sim_tool = Path(sim_tool).resolve()
        self.work = Path(work).resolve()
        self.host = self.work / ("soak_host" + exe)
        self.prefix = self.dir / "soak-wineprefix"

    def com_link(self, port):
        return self.prefix / ("soak-com%d" % port)

    def problems(self):
        out = []
        for p, what in ((self.lib, "library"), (self.tool, "ddtool"), (self.sim_tool, "native ddtool")):
            if not p.is_file():
                out.append("no %s at %s" % (what, p))
        if self.wine and shutil.which("wine") is None:
            out.append("wine is not installed")
        return out

    def wine_env(self):
        return harness.wine_env(self.prefix)

    def compile_host(self):
        """Builds the host beside the run's files, with the build's own platform layer."""
        core = self.dir / "libddcore.a"
        src = HERE / "soak_host.cpp"
        inc = ["-I%s" % (ROOT / "tests/system"), "-I%s" % (ROOT / "tests/support"), "-I%s" % (ROOT / "src"), "-I%s" % (ROOT / "include")]
        if self.wine:
            cmd = ["i686-w64-mingw32-g++-posix", "-std=c++20", "-O1", "-DNOMINMAX",
                   "-DWIN32_LEAN_AND_MEAN", "-D_WIN32_WINNT=0x0601"] + inc + \
                  [str(src), str(core), "-lws2_32", "-static", "-static-libgcc",
                   "-static-libstdc++", "-o", str(self.host)]
        else:
            cmd = ["g++", "-std=c++20", "-O1"] + inc + [str(src), str(core), "-ldl", "-lpthread",
                                                         "-o", str(self.host)]
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        return r.returncode == 0, r.stderr[-2000:]

    def prepare_prefix(self, network):
        """A Wine prefix of the soak's own whose COM7 and COM8 name two stable links."""
        return harness.prepare_wine_prefix(
            self.prefix, {p: self.com_link(p) for p in COM_PORTS.values()},
            self.work / "prefix.log", network)


# ---- the inner run: one build inside its namespace ---------------------------------------------

class Run:
    def __init__(self, build, folder, minutes):
        self.b = build
        self.folder = folder
        self.seconds = int(round(minutes * 60))
        self.procs = harness.Procs(folder)
        self.failures = []
        self.notes = []
        self.lock = threading.Lock()
        self.counts = {"calls": 0, "status": 0, "tool": 0, "down-402004": 0}
        self.unexpected = []
        self.down = {g: [] for g in PULLED_GROUPS}  # [start, end] spans of a pulled controller
        self.stopping = threading.Event()
        self.t0 = None
        self.env = harness.clean_env()
        self.sims = {}
        self.ptys = {}
        self.pulls = 0
        self.stalls = []  # [start, end] spans of the stalled line (monotonic clock)
        self.held = None  # the descriptor through which the line's output is held
        self.hold_lock = threading.Lock()  # the staller and the cleanup both let go

    # answers
    def expect_status(self, group, start, end):
        """"0", "1" or "either" for a status query of `group` that ran from start to end."""
        if group not in self.down:
            return "0"
        with self.lock:
            spans = list(self.down[group])
        for a, b in spans:
            b = b if b is not None else float("inf")
            if a + 1 <= start and end <= b:
                return "1"
            if a - PULL_GRACE_S <= start <= b + PULL_GRACE_S:
                return "either"
        return "0"

    def in_stall(self, start, end):
        """The number (from 1) of a stall that a request of the stalled group running from start
        to end overlaps, counting PULL_GRACE_S after the line drains, else 0."""
        with self.lock:
            spans = list(self.stalls)
        for k, (a, b) in enumerate(spans, 1):
            b = b if b is not None else float("inf")
            if end >= a and start <= b + PULL_GRACE_S:
                return k
        return 0

    def stalled_answer(self, group, start, end, failed):
        """True when the request may get either answer because its group's line stalled;
        counts a failure that falls into a stall."""
        if group != STALLED_GROUP:
            return False
        k = self.in_stall(start, end)
        if k and failed:
            with self.lock:
                key = "stall-failed-%d" % k
                self.counts[key] = self.counts.get(key, 0) + 1
        return k > 0

    def record(self, what, ok, detail):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1
            if not ok:
                self.unexpected.append("%.1f s %s" % (time.monotonic() - self.t0, detail))

    # pieces
    def install(self):
        d = self.folder / "app"
        d.mkdir()
        shutil.copy2(self.b.lib, d / self.b.lib.name)
        (d / "DeviceDriverConf.ini").write_bytes(config_text().encode("gbk"))
        return d

    def lib_arg(self, install):
        p = install / self.b.lib.name
        return "Z:" + str(p).replace("/", "\\") if self.b.wine else str(p)

    def tool_cmd(self, exe, args):
        return (["wine", str(exe)] if self.b.wine else [str(exe)]) + args

    def start_sim(self, group, name):
        cmd = [str(self.b.sim_tool), "sim", "--json", "--interval", "150", "--status-reply",
               "--seconds", str(self.seconds + 120)]
        if ACKS[group]:
            cmd.append("--ack")
        if group in NET_IP:
            cmd += ["--tcp", NET_IP[group] + ":9002"]
        else:
            cmd.append("--pty")
        p = self.procs.start(cmd, name, harness.clean_env())
        self.sims[group] = p
        return p

    def pty_of(self, name):
        path = []

        def found():
            for line in read_text(self.folder / (name + ".out")).splitlines():
                if line.startswith("{") and '"pty"' in line:
                    try:
                        path.append(json.loads(line)["path"])
                        return True
                    except (ValueError, KeyError):
                        pass
            return False

        return path[0] if wait_for(found, 10) else None

    def point_com(self, port, pty):
        """The stable link of a COM port now names this pseudo-terminal."""
        link = self.b.com_link(port) if self.b.wine else self.folder / ("com%d" % port)
        return harness.set_link(link, pty)

    def clock_offset(self):
        """Seconds to add to the clock so that the log's UTC+8 midnight falls into the run."""
        lead = min(120, max(20, self.seconds // 3))
        now = datetime.datetime.now(UTC8)
        # A midnight some months ahead: files of those dates come only from the offset.
        midnight = (now + datetime.timedelta(days=101)).replace(hour=0, minute=0, second=0,
                                                                microsecond=0)
        self.days = ((midnight - datetime.timedelta(days=1)).strftime("%Y-%m-%d"),
                     midnight.strftime("%Y-%m-%d"))
        # Counted from the host's start, which comes a few seconds after this.
        return int((midnight - now).total_seconds()) - lead - 5

    # traffic
    def caller(self, group, pause):
        n = 0
        while not self.stopping.is_set():
            n += 1
            if n % 3 == 0:
                start = time.monotonic()
                reply, err = harness.exchange(status_request(group))
                end = time.monotonic()
                want = self.expect_status(group, start, end)
                stalled = self.stalled_answer(group, start, end, reply == REPLY_FAILED)
                if stalled:
                    want = "either"
                ok = (reply == REPLY_OK and want in ("0", "either")) or \
                     (reply == REPLY_FAILED and want in ("1", "either"))
                # Counted as a failure of the stall, not of a controller away.
                if ok and reply == REPLY_FAILED and not stalled:
                    with self.lock:
                        self.counts["down-402004"] += 1
                        key = "down-402004-%d" % group
                        self.counts[key] = self.counts.get(key, 0) + 1
                self.record("status", ok, "status %d: reply %r %s, expected %s"
                            % (group, reply, err, want))
            else:
                ticket = "%s%03d" % ("ABCD"[group - 1], n % 1000)
                start = time.monotonic()
                reply, err = harness.exchange(show_request(group, ticket, 10 + group))
                either = self.stalled_answer(group, start, time.monotonic(), reply == REPLY_FAILED)
                ok = reply == REPLY_OK or (either and reply == REPLY_FAILED)
                self.record("calls", ok, "call %d %s: reply %r %s%s"
                            % (group, ticket, reply, err, " (in a stall)" if either else ""))
            self.stopping.wait(pause)

    def tool_caller(self, install):
        """Calls through the exported functions, from processes of their own, now and then."""
        # Status queries only where no controller is pulled, so that each must give 0.
        plan = [["call", 1], ["status", 1], ["call", 3], ["status", 3], ["call", 4], ["call", 2]]
        n = 0
        env = self.b.wine_env() if self.b.wine else dict(self.env)
        env[CLOCK_VARIABLE] = self.env[CLOCK_VARIABLE]
        while not self.stopping.wait(5.0):
            what, g = plan[n % len(plan)]
            args = [what, str(g)] + (["T%03d" % (n % 1000), str(10 + g)] if what == "call" else [])
            n += 1
            cmd = self.tool_cmd(self.b.tool, args + ["--lib", self.lib_arg(install)])
            try:
                start = time.monotonic()
                r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                   cwd=self.folder, timeout=40)
                out = r.stdout.decode("utf-8", "replace")
                ok = r.returncode == 0 and " result 0:" in out
                # A call of the stalled group may fail, but it must still end with a result.
                if self.stalled_answer(g, start, time.monotonic(), False):
                    ok = ok or " result " in out
                self.record("tool", ok, "ddtool %s: exit %s, %r" % (" ".join(args), r.returncode,
                                                                     out.strip()[-200:]))
            except subprocess.TimeoutExpired:
                self.record("tool", False, "ddtool %s: no end within 40 s" % " ".join(args))

    def puller(self):
        """Once a minute one controller goes away for a while and a new one takes its place; a
        serial one on a new pseudo-terminal that its COM port's link then names."""
        minute = 0
        while True:
            group = PULLED_GROUPS[minute % len(PULLED_GROUPS)]
            at = minute * 60 + PULL_AT_S
            back = at + PULL_FOR_S
            if back > self.seconds - 10:
                return
            if self.stopping.wait(max(0, self.t0 + at - time.monotonic())):
                return
            self.sims[group].stop()
            if group in COM_PORTS:
                # Meanwhile the port names nothing: the number of the closed pseudo-terminal
                # may be given to another program's, which the driver must not open.
                self.point_com(COM_PORTS[group], str(self.folder / "no-line"))
            with self.lock:
                self.down[group].append([time.monotonic(), None])
            if self.stopping.wait(max(0, self.t0 + back - time.monotonic())):
                return
            name = "sim%d-%d" % (group, minute + 1)
            self.start_sim(group, name)
            if group in COM_PORTS:
                pty = self.pty_of(name)
                if pty:
                    self.point_com(COM_PORTS[group], pty)
                else:
                    with self.lock:
                        self.unexpected.append("the new controller of group %d printed no "
                                               "pseudo-terminal" % group)
            with self.lock:
                self.down[group][-1][1] = time.monotonic()
            self.pulls += 1
            minute += 1

    def hold_line(self, held):
        """Holds or lets go the output of the stalled group's line: held output belongs to the
        terminal, so the driver's writes on its own descriptor stop with it, while the
        controller's polls still come in."""
        with self.hold_lock:
            self.hold_line_locked(held)

    def hold_line_locked(self, held):
        if held:
            self.held = os.open(self.ptys[STALLED_GROUP], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            termios.tcflow(self.held, termios.TCOOFF)
        elif self.held is not None:
            try:
                termios.tcflow(self.held, termios.TCOON)
            finally:
                os.close(self.held)
                self.held = None

    def staller(self):
        """The stalled group's line stops taking bytes for a while, as planned."""
        for at, until in stall_plan(self.seconds):
            if self.stopping.wait(max(0, self.t0 + at - time.monotonic())):
                return
            try:
                self.hold_line(True)
            except OSError as e:
                with self.lock:
                    self.unexpected.append("the line of group %d could not be held: %s"
                                           % (STALLED_GROUP, e))
                return
            with self.lock:
                self.stalls.append([time.monotonic(), None])
            self.stopping.wait(max(0, self.t0 + until - time.monotonic()))
            self.hold_line(False)
            with self.lock:
                self.stalls[-1][1] = time.monotonic()
            if self.stopping.is_set():
                return

    # measuring
    def handle_bound(self, threads_over):
        """The handles allowed over start when the process holds `threads_over` threads more."""
        per_thread = HANDLES_PER_THREAD if self.b.wine else 0
        return BOUND_HANDLES + per_thread * max(0, threads_over)

    def probes(self):
        rows = []
        for line in read_text(self.folder / "host.out").splitlines():
            parts = line.split()
            if len(parts) == 6 and parts[0] == "probe":
                try:
                    rows.append((float(parts[1]),) + tuple(int(x) for x in parts[2:]))
                except ValueError:
                    pass
        return rows

    def kinds(self):
        """{seconds: {kind: count}} from the host's kinds lines (Windows), keyed as the probes."""
        out = {}
        for line in read_text(self.folder / "host.out").splitlines():
            parts = line.split()
            if len(parts) < 2 or parts[0] != "kinds":
                continue
            try:
                out[round(float(parts[1]), 1)] = {k: int(n) for k, n in
                                                  (p.split("=", 1) for p in parts[2:])}
            except ValueError:
                pass
        return out

    def peak_kinds(self, samples, shift):
        """For the start and each stall, the handles by kind at the sample with the most."""
        kinds = self.kinds()
        if not kinds:
            return []
        out = []
        for label, (lo, hi) in [("start", START_WINDOW_S)] + [
                ("stall %d" % k, span) for k, span in enumerate(stall_plan(self.seconds), 1)]:
            chosen = [s for s in samples if lo <= s[0] <= hi]
            if chosen:
                most = max(chosen, key=lambda s: s[2])
                out.append((label, kinds.get(round(most[0] + shift, 1), {})))
        return out

    @staticmethod
    def peak(samples, lo, hi):
        """The most threads and handles over the spell, or None."""
        chosen = [s for s in samples if lo <= s[0] <= hi]
        if not chosen:
            return None
        return tuple(max(s[i] for s in chosen) for i in (1, 2))

    def peaks(self, samples):
        rows = [("start", self.peak(samples, *START_WINDOW_S))]
        for k, (at, until) in enumerate(stall_plan(self.seconds), 1):
            rows.append(("stall %d" % k, self.peak(samples, at, until)))
        return rows

    @staticmethod
    def floor(samples, lo, hi):
        chosen = [s for s in samples if lo <= s[0] <= hi]
        if not chosen:
            return None
        return tuple(min(s[i] for s in chosen) for i in range(1, 5))

    def table(self, samples, end_at):
        timed = [(m * 60, "%d min" % m, self.floor(samples, m * 60 - ROW_WINDOW_S, m * 60))
                 for m in range(1, self.seconds // 60 + 1)]
        # The last part of each stall: what the stall holds once it has lasted.
        for k, (at, until) in enumerate(stall_plan(self.seconds), 1):
            spell = min(ROW_WINDOW_S, (until - at) // 2)
            timed.append((until - 0.5, "stall %d" % k, self.floor(samples, until - spell, until)))
        timed.sort(key=lambda row: row[0])
        rows = [("start", self.floor(samples, *START_WINDOW_S))] + [r[1:] for r in timed]
        rows.append(("end", self.floor(samples, end_at, end_at + QUIET_S + 2)))
        return rows

    # the whole run
    def main(self):
        # Group 2's controller comes from an address of its own (in a namespace of the run's own;
        # on the host's loopback the whole of 127/8 answers anyway).
        harness.quiet(["ip", "addr", "add", NET_IP[2] + "/32", "dev", "lo"], None, 10)
        install = self.install()
        for g in COM_PORTS:
            name = "sim%d-0" % g
            self.start_sim(g, name)
            pty = self.pty_of(name)
            if not pty:
                self.failures.append("the controller of group %d printed no pseudo-terminal" % g)
                return
            self.ptys[g] = pty
            link = self.point_com(COM_PORTS[g], pty)
            self.env["DEVICEDRIVER_COM%d" % COM_PORTS[g]] = str(link)
        offset = self.clock_offset()
        self.env[CLOCK_VARIABLE] = str(offset)
        if self.b.wine:
            harness.start_wineserver(self.b.wine_env())  # after the links: the wineserver reads the port table at start
        host_env = self.b.wine_env() if self.b.wine else dict(self.env)
        host_env[CLOCK_VARIABLE] = str(offset)
        if not self.b.wine:
            # glibc gives threads arenas of their own, 64 MiB of address space each, whenever
            # concurrency reaches a new peak; one arena keeps that from reading as growth.
            host_env["MALLOC_ARENA_MAX"] = "1"
        host_seconds = self.seconds + 240  # stopped by the run well before
        host = self.procs.start(self.tool_cmd(self.b.host, [self.lib_arg(install) if self.b.wine
                                                            else str(install / self.b.lib.name),
                                                            str(host_seconds), str(PROBE_EVERY_MS)]),
                                "host", host_env)
        if not wait_for(lambda: "loaded" in read_text(self.folder / "host.out"), 60):
            self.failures.append("the host did not load the library: %r"
                                 % read_text(self.folder / "host.out")[-400:])
            return
        t_host = time.monotonic()
        self.start_sim(1, "sim1-0")
        self.start_sim(2, "sim2-0")
        # Traffic starts once every controller has been opened (its open reply arrived).
        if not wait_for(lambda: all('"open-reply"' in read_text(self.folder / ("sim%d-0.out" % g))
                                    for g in (1, 2, 3, 4)), 20):
            self.failures.append("not every controller was opened within 20 s")
            return
        self.t0 = time.monotonic()
        probe_shift = self.t0 - t_host
        threads = [threading.Thread(target=self.caller, args=(g, p), daemon=True)
                   for g, p in ((1, 0.3), (2, 1.0), (3, 0.3), (4, 0.5))]
        threads.append(threading.Thread(target=self.tool_caller, args=(install,), daemon=True))
        threads.append(threading.Thread(target=self.puller, daemon=True))
        threads.append(threading.Thread(target=self.staller, daemon=True))
        for t in threads:
            t.start()
        for m in range(1, self.seconds // 60 + 1):
            time.sleep(max(0, self.t0 + m * 60 - time.monotonic()))
            print("%s: minute %d, %s" % (self.b.label, m, self.counts), flush=True)
        time.sleep(max(0, self.t0 + self.seconds - time.monotonic()))
        self.stopping.set()
        for t in threads:
            t.join(45)
        end_at = time.monotonic() - t_host
        time.sleep(QUIET_S + 2 * PROBE_EVERY_MS / 1000.0)

        samples = [(s[0] - probe_shift,) + s[1:] for s in self.probes()]
        rows = self.table(samples, end_at - probe_shift)
        self.rows = rows
        self.peak_rows = self.peaks(samples)
        self.kind_rows = self.peak_kinds(samples, probe_shift)
        top = self.peak_rows[0][1]
        for label, row in self.peak_rows[1:]:
            if top is None or row is None:
                self.failures.append("no probe lines for the most over %s" % label)
                continue
            for i, (name, bound) in enumerate((("threads", BOUND_THREADS),
                                               ("handles", self.handle_bound(row[0] - top[0])))):
                if row[i] > top[i] + bound:
                    self.failures.append("%s: at most %d %s, more than the most over start (%d) "
                                         "+ %d" % (label, row[i], name, top[i], bound))
        base = rows[0][1]
        if base is None:
            self.failures.append("no probe lines from the host")
        else:
            bounds = (BOUND_THREADS, BOUND_HANDLES, BOUND_RESIDENT_MIB * 1024, BOUND_ADDRESS_MIB * 1024)
            names = ("threads", "handles", "resident KiB", "address space KiB")
            for label, row in rows[1:]:
                if row is None:
                    self.failures.append("no probe lines for %s" % label)
                    continue
                for i in range(4):
                    bound = self.handle_bound(row[0] - base[0]) if i == 1 else bounds[i]
                    if row[i] > base[i] + bound:
                        self.failures.append("%s: %s %d, more than start (%d) + %d"
                                             % (label, names[i], row[i], base[i], bound))
        if host.poll() is not None:
            self.failures.append("the host ended early: %r" % read_text(self.folder / "host.out")[-400:])
        if self.unexpected:
            self.failures.append("%d unexpected answers, first: %s"
                                 % (len(self.unexpected), "; ".join(self.unexpected[:5])))
        for key in ("calls", "status", "tool"):
            if self.counts.get(key, 0) == 0:
                self.failures.append("no %s were made" % key)
        for group, spans in self.down.items():
            if spans and not self.counts.get("down-402004-%d" % group):
                self.failures.append("no status query of group %d got 402004 while its "
                                     "controller was away" % group)
        for k in range(1, len(self.stalls) + 1):
            if not self.counts.get("stall-failed-%d" % k):
                self.failures.append("no request of group %d failed in stall %d: the line "
                                     "did not stall" % (STALLED_GROUP, k))
        if len(self.stalls) != len(stall_plan(self.seconds)):
            self.failures.append("%d of %d stalls were made"
                                 % (len(self.stalls), len(stall_plan(self.seconds))))
        self.check_dates(install, offset)

    def check_dates(self, install, offset):
        logs = install / "Log"
        dates = sorted({f.name.split(".")[1] for f in logs.glob("PDJ.*.txt")})
        day0, day1 = self.days
        real = datetime.datetime.now(UTC8).strftime("%Y-%m-%d")
        if day0 not in dates and day1 not in dates:
            # The driver did not take the clock offset: the date change is not exercised.
            self.notes.append("log dates %s: the driver reads no %s, so the date did not change"
                              % (",".join(dates) or "none", CLOCK_VARIABLE))
            if real not in dates:
                self.failures.append("no PDJ log file of today (%s): %s" % (real, dates))
            return
        for day in (day0, day1):
            for kind in ("PDJ", "TWP"):
                if not (logs / ("%s.%s.txt" % (kind, day))).is_file():
                    self.failures.append("no %s log file of %s (files: %s)"
                                         % (kind, day, sorted(f.name for f in logs.iterdir())))
        self.notes.append("log files of %s and %s" % (day0, day1))

    def cleanup(self):
        self.stopping.set()
        try:
            self.hold_line(False)
        except OSError:
            pass
        self.procs.stop_all()
        if self.b.wine:
            harness.stop_wineserver(self.b.wine_env())


def run_inner(args):
    build = Build(args.inner, getattr(args, args.inner), args.sim, args.work)
    folder = Path(args.folder)
    run = Run(build, folder, args.minutes)
    run.rows = []
    run.peak_rows = []
    run.kind_rows = []

    def on_term(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_term)
    try:
        run.main()
    except Stop:
        run.failures.append("stopped: the run ran out of time")
    except Exception as e:
        import traceback
        run.failures.append("error in the soak: %r\n%s" % (e, traceback.format_exc()))
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        run.cleanup()
    result = {"label": build.label, "failures": run.failures, "notes": run.notes,
              "counts": run.counts, "rows": run.rows, "peaks": run.peak_rows,
              "kinds": run.kind_rows,
              "unexpected": run.unexpected[:50]}
    (folder / "result.json").write_text(json.dumps(result, indent=1), encoding="utf-8")
    return 0 if not run.failures else 1


# ---- the outer run -----------------------------------------------------------------------------

def print_table(res):
    handles = "handles" if res["label"] == "win32" else "descriptors"
    print("| %s | threads | %s | resident KiB | address space KiB |" % (res["label"], handles))
    print("|---|---:|---:|---:|---:|")
    for label, row in res["rows"]:
        if row is None:
            print("| %s | - | - | - | - |" % label)
        else:
            print("| %s | %d | %d | %d | %d |" % ((label,) + tuple(row)))
    c = res["counts"]
    print("requests: %d calls, %d status queries (%d answered 402004 while the controller was "
          "away), %d tool calls; %d unexpected answers"
          % (c.get("calls", 0), c.get("status", 0), c.get("down-402004", 0), c.get("tool", 0),
             len(res.get("unexpected", []))))
    stalled = [c[k] for k in sorted(c) if k.startswith("stall-failed-")]
    if stalled:
        print("stalls of group %d's line: %s of its requests failed in each"
              % (STALLED_GROUP, ", ".join(str(n) for n in stalled)))
    peaks = [(label, row) for label, row in res.get("peaks", []) if row is not None]
    if len(peaks) > 1:
        print("most threads / %s: %s" % (handles, ", ".join("%s %d / %d" % (label, row[0], row[1])
                                                              for label, row in peaks)))
    kinds = res.get("kinds") or []
    if kinds:
        # What the most handles of each spell were, kind by kind, and a stall's change from start.
        start = dict(kinds[0][1]) if kinds[0][0] == "start" else {}
        for label, counts in kinds:
            parts = []
            for kind in sorted(set(counts) | set(start)):
                n = counts.get(kind, 0)
                change = n - start.get(kind, 0)
                parts.append("%s %d%s" % (kind, n, " (%+d)" % change if label != "start" and change
                                          else ""))
            print("handles by kind at the most of %s: %s" % (label, ", ".join(parts)))


def run_outer(args):
    labels = [args.only] if args.only else ["linux", "win32"]
    work = Path(args.work).resolve() if args.work else Path(tempfile.mkdtemp(prefix="dd-soak-"))
    work.mkdir(parents=True, exist_ok=True)
    print("soak: %s minute(s), files in %s" % (args.minutes, work), flush=True)
    plan = stall_plan(int(round(args.minutes * 60)))
    print("soak: bounds over start: threads +%d, handles (descriptors on Linux) +%d (on Windows "
          "+%d more per thread over start), resident +%d MiB, address space +%d MiB; the line of "
          "group %d stalls at %s"
          % (BOUND_THREADS, BOUND_HANDLES, HANDLES_PER_THREAD, BOUND_RESIDENT_MIB,
             BOUND_ADDRESS_MIB, STALLED_GROUP,
             ", ".join("%d-%d s" % span for span in plan) or "no time (the run is too short)"),
          flush=True)
    network = harness.choose_network("soak", "test")
    if network is None:
        print("soak: 0 passed, %d failed" % len(labels), flush=True)
        return 2
    if not network.private:
        print("soak: one build after the other on this machine's loopback", flush=True)
    ready, launched, results = [], [], []
    for label in labels:
        sub = work / label
        if sub.exists():
            shutil.rmtree(sub)
        sub.mkdir()
        b = Build(label, getattr(args, label), args.sim, sub)
        problems = b.problems()
        if not problems:
            ok, err = b.compile_host()
            if not ok:
                problems.append("the host does not build: " + err)
        if not problems and b.wine:
            ok, err = b.prepare_prefix(network)
            if not ok:
                problems.append(err)
        if problems:
            results.append({"label": label, "failures": problems, "notes": [], "counts": {},
                            "rows": []})
            continue
        cmd = [sys.executable, str(SELF), "--inner", label, "--folder", str(sub),
               "--work", str(sub), "--minutes", str(args.minutes), "--sim", args.sim,
               "--" + label, getattr(args, label)]
        ready.append((label, sub, network.wrap(cmd)))
    limit = args.minutes * 60 + 180

    def launch(label, sub, cmd):
        with open(sub / "runner.log", "wb") as log:
            launched.append((label, sub, subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                                          stdout=log, stderr=log),
                             time.monotonic()))

    def on_signal(signum, frame):
        raise Stop()

    def end(p):
        # The inner run stops its controllers, host and wineserver when told to end.
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=40)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    def finish(p, started):
        try:
            p.wait(timeout=max(1, limit - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            end(p)

    try:
        # Both builds at once, each in its own namespace; on the host's loopback, where they
        # would share the driver's ports, one after the other.
        if network.private:
            for run in ready:
                launch(*run)
            for label, sub, p, started in launched:
                finish(p, started)
        else:
            for run in ready:
                launch(*run)
                finish(*launched[-1][2:])
    except Stop:
        print("soak: stopped", flush=True)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for _, _, p, _ in launched:
            end(p)
    for label, sub, p, started in launched:
        try:
            results.append(json.loads((sub / "result.json").read_text(encoding="utf-8")))
        except (OSError, ValueError):
            results.append({"label": label, "counts": {}, "rows": [], "notes": [],
                            "failures": ["no result (exit %s): %s" % (
                                p.returncode, read_text(sub / "runner.log")[-800:])]})
    passed = 0
    for res in results:
        print()
        if res["rows"]:
            print_table(res)
        for n in res.get("notes", []):
            print("note: " + n)
        ok = not res["failures"]
        passed += ok
        print("%s soak-%s" % ("PASS" if ok else "FAIL", res["label"]))
        for f in res["failures"]:
            print("    - " + f.replace("\n", "\n      "))
        if not ok:
            print("    (files: %s)" % (work / res["label"]))
    print("soak: %d passed, %d failed" % (passed, len(results) - passed), flush=True)
    if not args.work and passed == len(results):
        shutil.rmtree(work, ignore_errors=True)
    if not launched:
        return 2
    return 0 if passed == len(results) else 1


def main():
    doc = __doc__ % {"threads": BOUND_THREADS, "handles": BOUND_HANDLES,
                     "per_thread": HANDLES_PER_THREAD,
                     "resident": BOUND_RESIDENT_MIB, "address": BOUND_ADDRESS_MIB,
                     "grace": PULL_GRACE_S, "stall": STALL_FOR_S, "period": STALL_PERIOD_S}
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=10, help="length of the traffic (default 10)")
    ap.add_argument("--linux", default=str(ROOT / "build/linux"), help="Linux build folder")
    ap.add_argument("--win32", default=str(ROOT / "build/win32"), help="Windows build folder")
    ap.add_argument("--sim", help="native ddtool for the controllers (default: the Linux build's)")
    ap.add_argument("--only", choices=["linux", "win32"], help="one build only")
    ap.add_argument("--work", help="folder for the run's files, kept (default: a new temporary "
                    "one, removed when every build passed)")
    ap.add_argument("--inner", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.minutes <= 0 or args.minutes > 24 * 60:
        ap.error("--minutes wants a number of minutes above 0 and at most a day")
    if not args.sim:
        linux = Path(args.linux)
        args.sim = str(next((p for p in (linux / "ddtool", linux / "tools/ddtool/ddtool")
                             if p.is_file()), linux / "ddtool"))
    if args.inner:
        return run_inner(args)
    return run_outer(args)


if __name__ == "__main__":
    sys.exit(main())
