#!/usr/bin/env python3
"""What the Python test runs (the end-to-end suite, the soak) share.

- Processes: started with their output in files, every wait bounded, ended with SIGTERM and
  then SIGKILL after a grace period.
- The local request protocol on 127.0.0.1:2011: the requests' bytes (a 4-digit length, then
  the device type and command digits, then fields of a 4-digit length and that many GBK bytes)
  and one request sent and its reply read, with a deadline.
- The private network namespace, under the rules of scripts/lib/netns.sh, which this module
  asks rather than restating them.
- Wine: the environment of a prefix, a prefix whose COM ports name stable links (so that a run
  can point a link at a fresh pseudo-terminal before its wineserver starts), and a wineserver
  started and stopped inside a namespace.

Shell scripts prepare a prefix through the same code:

  tests/harness.py wine-prefix PREFIX [COMn=LINK ...] [--log FILE]
"""
import argparse
import fcntl
import os
import selectors
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NETNS_LIB = ROOT / "scripts" / "lib" / "netns.sh"

REQUEST_PORT = 2011
REPLY_OK = b"0009000000010"
REPLY_FAILED = b"0009000000011"
COM_LINKS_MARKER = "dd-com-links"   # in a prepared prefix: the COM ports it maps, one a line


# ---- the local request protocol ----------------------------------------------------------------

def field(text):
    """A field: its length in bytes as 4 digits, then its GBK bytes."""
    raw = text.encode("gbk") if isinstance(text, str) else bytes(text)
    if len(raw) > 9999:
        raise ValueError("a field holds at most 9999 bytes")
    return b"%04d" % len(raw) + raw


def request(device_type, command, *fields):
    """A whole request: the body's length as 4 digits, the device type and command digits, then
    each field."""
    body = str(device_type).encode("ascii") + str(command).encode("ascii") + \
        b"".join(field(str(f) if isinstance(f, int) else f) for f in fields)
    return b"%04d" % len(body) + body


def status_request(screen, device_type=3):
    return request(device_type, 9, screen)


def show_request(screen, ticket, window, style="1", device_type=3):
    return request(device_type, 8, screen, ticket, window, style)


def exchange(data, timeout=12.0, port=REQUEST_PORT):
    """Sends one request to 127.0.0.1 and reads the reply until the server closes the
    connection, at most 64 bytes and `timeout` seconds in all: (reply, "") or (None, error)."""
    reply = b""
    deadline = time.monotonic() + timeout
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(data)
            while len(reply) < 64:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                chunk = s.recv(64)
                if not chunk:
                    break
                reply += chunk
    except OSError as e:
        return None, str(e) or type(e).__name__
    return reply, ""


class Callers:
    """Requests that keep their connections open until the reply comes, all read together."""

    def __init__(self, port=REQUEST_PORT):
        self.port = port
        self.conns = []

    def open(self, key, data):
        c = {"key": key, "start": time.monotonic(), "reply": b"", "end": None, "sock": None}
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(data)
            s.setblocking(False)
            c["sock"] = s
        except OSError:
            pass
        self.conns.append(c)

    def collect(self, timeout):
        """Reads every reply until its connection closes, for at most `timeout` seconds; "end"
        is when a reply's first bytes came."""
        sel = selectors.DefaultSelector()
        for c in self.conns:
            if c["sock"] is not None:
                sel.register(c["sock"], selectors.EVENT_READ, c)
        deadline = time.monotonic() + timeout
        left = len(sel.get_map())
        while left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=min(0.2, max(0.0, deadline - time.monotonic()))):
                c = key.data
                try:
                    data = c["sock"].recv(64)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    if c["end"] is None:
                        c["end"] = time.monotonic()
                    c["reply"] += data
                else:
                    sel.unregister(c["sock"])
                    c["sock"].close()
                    c["sock"] = None
                    left -= 1
        for c in self.conns:
            if c["sock"] is not None:
                sel.unregister(c["sock"])
                c["sock"].close()
                c["sock"] = None
        sel.close()


# ---- processes ---------------------------------------------------------------------------------

def clean_env(extra=None):
    """The runner's environment without DEVICEDRIVER_ variables: a serial device or a clock
    offset meant for one process must not reach the others by accident."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DEVICEDRIVER_")}
    env.update(extra or {})
    return env


def read_text(path):
    try:
        return Path(path).read_text(encoding="utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def wait_for(predicate, timeout, step=0.1):
    """True as soon as predicate() holds, False once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def end_process(popen, grace=3.0):
    """SIGTERM, then SIGKILL when it has not ended within `grace` seconds; never waits longer
    than twice that. The exit status, or None when even SIGKILL did not end it in time."""
    if popen.poll() is None:
        try:
            popen.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            popen.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            popen.kill()
            try:
                popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
    return popen.returncode


class Proc:
    """A started process whose output goes to a file."""

    def __init__(self, popen, out_path, name):
        self.popen = popen
        self.out_path = Path(out_path)
        self.name = name

    def text(self):
        return read_text(self.out_path)

    def alive(self):
        return self.popen.poll() is None

    def poll(self):
        return self.popen.poll()

    def stop(self, grace=3.0):
        return end_process(self.popen, grace)


class Procs:
    """The processes of one run, each with its output in FOLDER/NAME.out (standard error in the
    same file, or in FOLDER/NAME.err when asked), all ended together at the end."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.all = []

    def start(self, cmd, name, env, kind=Proc, out_suffix=".out", err_suffix=None):
        out = self.folder / (name + out_suffix)
        with open(out, "ab") as f:
            if err_suffix:
                with open(self.folder / (name + err_suffix), "ab") as e:
                    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=f, stderr=e,
                                         env=env, cwd=self.folder)
            else:
                p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=f,
                                     stderr=subprocess.STDOUT, env=env, cwd=self.folder)
        proc = kind(p, out, name)
        self.all.append(proc)
        return proc

    def stop_all(self):
        for p in reversed(self.all):
            try:
                p.stop()
            except OSError:
                pass


def run_to_file(cmd, out_path, env, cwd, timeout):
    """Runs a command to its end with its output in a file: (exit code or "timeout", seconds)."""
    start = time.monotonic()
    with open(out_path, "wb") as f:
        try:
            rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                env=env, cwd=cwd, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
    return rc, time.monotonic() - start


def quiet(cmd, env, timeout):
    """Runs a helper command with no output kept; its exit code, or None when it overran."""
    try:
        return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return None


# ---- the private network namespace -------------------------------------------------------------

class Network:
    """Where a run's processes meet: "private" (each wrapped command in a namespace of its own,
    loopback up) or "host" (this machine's loopback)."""

    def __init__(self, mode):
        self.mode = mode
        self.private = mode == "private"

    def wrap(self, cmd):
        """The command as it runs in a namespace of its own (unchanged on the host's loopback)."""
        if not self.private:
            return list(cmd)
        return ["sh", "-c", '. "$0" && DD_NETNS=private dd_netns_exec "$@"', str(NETNS_LIB)] + \
            list(cmd)


def choose_network(who, role="test", what=""):
    """The network a run gets under the rules of scripts/lib/netns.sh: a Network, or None when a
    test may not run (the reason is on stderr). role "fallback" lets the host's loopback do."""
    script = '. "$0" && dd_netns_choose "$1" "$2" "$3" && printf %s "$DD_NETNS"'
    try:
        r = subprocess.run(["sh", "-c", script, str(NETNS_LIB), who, role, what],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        print("%s: deciding on a network namespace took too long" % who, file=sys.stderr)
        return None
    mode = r.stdout.decode("ascii", "replace").strip()
    if r.returncode != 0 or mode not in ("private", "host"):
        return None
    return Network(mode)


# ---- Wine --------------------------------------------------------------------------------------

def wine_env(prefix, extra=None):
    env = clean_env(extra)
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def com_links_text(links):
    return "".join("COM%d=%s\n" % (port, links[port]) for port in sorted(links))


def prepare_wine_prefix(prefix, links, log_path, network=None, timeout=240):
    """Makes the prefix on first use and maps each COM port of `links` ({7: link path}) to its
    link in the registry (HKLM\\Software\\Wine\\Ports). Wine reads that table when its server
    starts, so a run points a link at its pseudo-terminal first, then starts the wineserver.
    Done once per prefix and mapping (a marker file in the prefix remembers it), under a lock
    so that two runs sharing a prefix do not prepare it at once. (True, "") or (False, why)."""
    prefix = Path(prefix)
    marker = prefix / COM_LINKS_MARKER
    want = com_links_text({int(p): str(l) for p, l in links.items()})
    prefix.parent.mkdir(parents=True, exist_ok=True)
    with open(prefix.with_name(prefix.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (prefix / "system.reg").is_file() and marker.is_file() and marker.read_text() == want:
            return True, ""
        steps = [] if (prefix / "system.reg").is_file() else ["wineboot --init"]
        steps += ["wine reg add 'HKLM\\Software\\Wine\\Ports' /v COM%d /t REG_SZ /d '%s' /f"
                  % (int(p), links[p]) for p in sorted(links)]
        # The registry reaches the disk when the wineserver ends by itself (wineserver -w).
        script = "%s; rc=$?; wineserver -w; exit $rc" % (" && ".join(steps) or "true")
        network = network or choose_network("wine-prefix", "fallback")
        cmd = (network or Network("host")).wrap(["bash", "-c", script])
        with open(log_path, "ab") as log:
            try:
                rc = subprocess.run(cmd, env=wine_env(prefix), stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                rc = "timeout"
        if rc != 0 or not (prefix / "system.reg").is_file():
            return False, "preparing the Wine prefix %s failed (%s); see %s" % (prefix, rc, log_path)
        marker.write_text(want)
        return True, ""


def start_wineserver(env):
    """A wineserver for this namespace (Wine's servers are per prefix and do not cross
    namespaces), and Wine's helper processes started with /dev/null as their output: they keep
    the first client's output open, which would hold a run's files."""
    quiet(["wineserver", "-p"], env, 30)
    quiet(["wine", "cmd", "/c", "exit"], env, 60)


def stop_wineserver(env):
    for args in (["wineserver", "-k"], ["wineserver", "-w"]):
        quiet(args, env, 20)


def set_link(link, target):
    """Points a stable link at `target`, in one step, so that no reader ever finds it missing."""
    link = Path(link)
    tmp = link.with_name(link.name + ".new")
    if tmp.is_symlink() or tmp.exists():
        tmp.unlink()
    os.symlink(target, tmp)
    os.replace(tmp, link)
    return link


# ---- command line ------------------------------------------------------------------------------

def main(argv):
    ap = argparse.ArgumentParser(description="Prepares a Wine prefix with its COM port links.")
    sub = ap.add_subparsers(dest="what", required=True)
    wp = sub.add_parser("wine-prefix", help="make a prefix and map its COM ports to links")
    wp.add_argument("prefix")
    wp.add_argument("links", nargs="*", metavar="COMn=LINK")
    wp.add_argument("--log", help="Wine's output (default: PREFIX-prepare.log)")
    a = ap.parse_args(argv)
    links = {}
    for item in a.links:
        name, _, link = item.partition("=")
        if not name.upper().startswith("COM") or not name[3:].isdigit() or not link:
            ap.error("a link is COMn=PATH, not %r" % item)
        links[int(name[3:])] = link
    prefix = Path(a.prefix).resolve()
    log = Path(a.log) if a.log else prefix.with_name(prefix.name + "-prepare.log")
    if not (prefix / "system.reg").is_file():
        print("preparing the Wine prefix %s" % prefix, file=sys.stderr, flush=True)
    ok, why = prepare_wine_prefix(prefix, links, log)
    if not ok:
        print(why, file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
