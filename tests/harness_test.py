#!/usr/bin/env python3
"""Checks of tests/harness.py and scripts/lib/netns.sh: the request bytes against the
protocol's own examples, the namespace rules for each setting, processes that will not end,
a request whose server is slow or gone, and the preparation of a Wine prefix (with stand-ins
for Wine's programs, so that no Wine is needed).

  python3 tests/harness_test.py [-v]
"""
import os
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

ISOLATE = HERE / "isolate.sh"


def namespaces_here():
    return subprocess.run(["sh", "-c", "unshare -rn true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def write_tool(folder, name, body):
    path = Path(folder) / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


class Environment:
    """os.environ changed for a block, and restored after it."""

    def __init__(self, **changes):
        self.changes = changes

    def __enter__(self):
        self.saved = dict(os.environ)
        for k, v in self.changes.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def __exit__(self, *exc):
        os.environ.clear()
        os.environ.update(self.saved)


class Requests(unittest.TestCase):
    def test_bytes_of_the_protocols_examples(self):
        cases = [
            (harness.status_request(5), b"00073900015"),
            (harness.status_request(12), b"000839000212"),
            (harness.show_request(1, "A001", 3), b"002538000110004A0010001300011"),
            (harness.show_request(5, "A001", 5), b"002538000150004A0010001500011"),
            (harness.show_request(1, "A001", 5, device_type=2), b"002528000110004A0010001500011"),
            (harness.show_request(-1, "A001", 3, style="2"), b"0026380002-10004A0010001300012"),
            # A field's length counts its GBK bytes, not its characters.
            (harness.show_request(1, "请A", 3), b"002438000110003\xc7\xebA0001300011"),
            (harness.request(3, 8, 1, "", 3, "1"), b"0021380001100000001300011"),
        ]
        for got, want in cases:
            with self.subTest(want=want):
                self.assertEqual(got, want)

    def test_a_field_longer_than_four_digits_can_say_is_refused(self):
        self.assertEqual(len(harness.field("x" * 9999)), 4 + 9999)
        with self.assertRaises(ValueError):
            harness.field("x" * 10000)


class Server:
    """A one-connection server on an ephemeral loopback port that does `act(connection)`."""

    def __init__(self, act):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self.serve, args=(act,), daemon=True)
        self.thread.start()

    def serve(self, act):
        self.sock.settimeout(10)
        try:
            while True:
                c, _ = self.sock.accept()
                with c:
                    c.settimeout(5)
                    self.received.append(c.recv(64))
                    act(c)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept that waits
        except OSError:
            pass
        self.sock.close()
        self.thread.join(15)


class Exchange(unittest.TestCase):
    def test_reply_until_the_server_closes(self):
        def dribble(c):
            for part in (b"0009", b"0000", b"00010"):
                c.sendall(part)
                time.sleep(0.05)
        srv = Server(dribble)
        try:
            reply, err = harness.exchange(b"00073900015", timeout=5, port=srv.port)
        finally:
            srv.close()
        self.assertEqual((reply, err), (harness.REPLY_OK, ""))
        self.assertEqual(srv.received, [b"00073900015"])

    def test_a_silent_server_ends_the_wait_at_the_deadline(self):
        srv = Server(lambda c: time.sleep(3))
        try:
            start = time.monotonic()
            reply, err = harness.exchange(b"00073900015", timeout=0.5, port=srv.port)
            took = time.monotonic() - start
        finally:
            srv.close()
        self.assertIsNone(reply)
        self.assertTrue(err)
        self.assertLess(took, 2.5, "the deadline was not kept")

    def test_no_server_is_an_error_not_a_reply(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        reply, err = harness.exchange(b"00073900015", timeout=2, port=port)
        self.assertIsNone(reply)
        self.assertTrue(err)

    def test_callers_read_every_reply(self):
        srv = Server(lambda c: c.sendall(harness.REPLY_FAILED))
        try:
            callers = harness.Callers(port=srv.port)
            for k in range(3):
                callers.open(k, harness.status_request(k + 1))
            callers.collect(5)
        finally:
            srv.close()
        self.assertEqual([c["reply"] for c in callers.conns], [harness.REPLY_FAILED] * 3)
        self.assertTrue(all(c["end"] is not None and c["sock"] is None for c in callers.conns))


class Processes(unittest.TestCase):
    def test_a_process_that_ignores_sigterm_is_killed_after_the_grace(self):
        with tempfile.TemporaryDirectory() as d:
            procs = harness.Procs(d)
            p = procs.start(["sh", "-c", "trap '' TERM; echo started; exec sleep 30"], "stubborn",
                            harness.clean_env())
            self.assertTrue(harness.wait_for(lambda: "started" in p.text(), 10))
            start = time.monotonic()
            rc = p.stop(grace=0.5)
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(rc, -9)
            self.assertFalse(p.alive())

    def test_output_and_errors_go_to_their_files(self):
        with tempfile.TemporaryDirectory() as d:
            procs = harness.Procs(d)
            both = procs.start(["sh", "-c", "echo out; echo err >&2"], "both", harness.clean_env())
            apart = procs.start(["sh", "-c", "echo out; echo err >&2"], "apart", harness.clean_env(),
                                out_suffix=".jsonl", err_suffix=".err")
            for p in (both, apart):
                p.popen.wait(10)
            procs.stop_all()
            self.assertEqual(sorted(both.text().split()), ["err", "out"])
            self.assertEqual(apart.text(), "out\n")
            self.assertEqual(harness.read_text(Path(d) / "apart.err"), "err\n")

    def test_run_to_file_stops_a_command_at_its_time_bound(self):
        with tempfile.TemporaryDirectory() as d:
            out = Path(d) / "slow.out"
            rc, took = harness.run_to_file(["sleep", "30"], out, harness.clean_env(), d, 0.5)
            self.assertEqual(rc, "timeout")
            self.assertLess(took, 5)
            rc, _ = harness.run_to_file(["sh", "-c", "echo done; exit 3"], out,
                                        harness.clean_env(), d, 10)
            self.assertEqual((rc, harness.read_text(out)), (3, "done\n"))

    def test_the_drivers_variables_stay_out_of_child_processes(self):
        with Environment(DEVICEDRIVER_COM7="/dev/pts/9", DD_KEEP="1"):
            env = harness.clean_env({"DEVICEDRIVER_CLOCK_OFFSET_SECONDS": "5"})
        self.assertNotIn("DEVICEDRIVER_COM7", env)
        self.assertEqual((env.get("DD_KEEP"), env.get("DEVICEDRIVER_CLOCK_OFFSET_SECONDS")),
                         ("1", "5"))


class NamespaceRules(unittest.TestCase):
    """Every setting of the two variables, with and without namespaces, for a test and for a
    run that may fall back (the demo, the benchmarks)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        # A machine where namespaces cannot be made: an unshare that always fails.
        write_tool(self.tmp.name, "unshare", "exit 1\n")
        self.no_netns_path = self.tmp.name + os.pathsep + os.environ.get("PATH", "")

    def decide(self, role, netns_here, no_netns=None, allow=None):
        """(mode or None, what was said on stderr)."""
        env = dict(os.environ, DD_NO_NETNS=no_netns or "", DD_ALLOW_HOST_NETWORK=allow or "")
        if not netns_here:
            env["PATH"] = self.no_netns_path
        r = subprocess.run(["sh", "-c", '. "$0" && dd_netns_choose who "$1" "the case" && '
                            'printf %s "$DD_NETNS"', str(harness.NETNS_LIB), role],
                           env=env, capture_output=True, text=True, timeout=30)
        return (r.stdout if r.returncode == 0 else None), r.stderr

    def test_each_setting(self):
        stop = None
        cases = [  # role, namespaces here, DD_NO_NETNS, DD_ALLOW_HOST_NETWORK, mode, said
            ("test", True, None, None, "private", ""),
            ("test", True, None, "1", "private", ""),
            ("test", True, "1", None, "host", ""),
            ("test", False, None, None, stop, "not running the case on the host's loopback"),
            ("test", False, None, "0", stop, "Set DD_ALLOW_HOST_NETWORK=1"),
            ("test", False, None, "1", "host", "as DD_ALLOW_HOST_NETWORK=1 allows"),
            ("test", False, "1", None, "host", ""),
            ("fallback", True, None, None, "private", ""),
            ("fallback", True, "1", None, "host", ""),
            ("fallback", False, None, None, "host", "using this machine's loopback instead"),
        ]
        for role, here, no_netns, allow, mode, said in cases:
            if here and not namespaces_here():
                continue  # the namespace cases need a machine that can make them
            with self.subTest(role=role, namespaces=here, DD_NO_NETNS=no_netns,
                              DD_ALLOW_HOST_NETWORK=allow):
                got, err = self.decide(role, here, no_netns, allow)
                self.assertEqual(got, mode, err)
                if said:
                    self.assertIn("who: ", err)
                    self.assertIn(said, err)
                else:
                    self.assertEqual(err, "")

    def test_python_runs_follow_the_same_rules(self):
        with Environment(PATH=self.no_netns_path, DD_NO_NETNS=None, DD_ALLOW_HOST_NETWORK=None):
            self.assertIsNone(harness.choose_network("who", "test"))
            self.assertEqual(harness.choose_network("who", "fallback").mode, "host")
        with Environment(PATH=self.no_netns_path, DD_NO_NETNS=None, DD_ALLOW_HOST_NETWORK="1"):
            self.assertEqual(harness.choose_network("who", "test").mode, "host")
        with Environment(DD_NO_NETNS="1"):
            self.assertEqual(harness.choose_network("who", "test").mode, "host")

    def test_isolate_stops_a_test_that_would_run_on_the_hosts_loopback(self):
        env = dict(os.environ, PATH=self.no_netns_path, DD_NO_NETNS="", DD_ALLOW_HOST_NETWORK="")
        marker = Path(self.tmp.name) / "ran"
        r = subprocess.run([str(ISOLATE), "touch", str(marker)], env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 97, r.stderr)
        self.assertFalse(marker.exists(), "the command ran on the host's loopback")
        self.assertIn("not running touch on the host's loopback", r.stderr)
        env["DD_ALLOW_HOST_NETWORK"] = "1"
        r = subprocess.run([str(ISOLATE), "touch", str(marker)], env=env, capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(marker.exists())


@unittest.skipUnless(namespaces_here(), "no network namespaces can be made here")
class NamespaceEntry(unittest.TestCase):
    """A command entered into its namespace sees a loopback of its own, up, and nothing else."""

    SHOW = "ip -o link show; ip -o addr show dev lo"

    def check_private(self, out):
        links = [l for l in out.splitlines() if ": <" in l and "link/" in l]
        self.assertEqual(len(links), 1, out)
        self.assertIn("lo:", links[0])
        self.assertIn(",UP", links[0], "the loopback is down")
        self.assertIn("127.0.0.1", out)

    def test_isolate(self):
        env = dict(os.environ, DD_NO_NETNS="", DD_ALLOW_HOST_NETWORK="")
        r = subprocess.run([str(ISOLATE), "sh", "-c", self.SHOW], env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_private(r.stdout)

    def test_python_wrap(self):
        cmd = harness.Network("private").wrap(["sh", "-c", self.SHOW + "; echo pid $$"])
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        out, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0)
        self.check_private(out)
        # The wrapped command replaces the wrappers: a signal to the started process reaches it.
        self.assertIn("pid %d" % p.pid, out)

    def test_setup_runs_inside(self):
        r = subprocess.run(["sh", "-c", '. "$0"; DD_NETNS=private; DD_NETNS_SETUP="echo set up"; '
                            'dd_netns_run sh -c "ip -o link show | wc -l"', str(harness.NETNS_LIB)],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.split(), ["set", "up", "1"], r.stderr)


class WinePrefix(unittest.TestCase):
    """prepare_wine_prefix with stand-ins for wineboot, wine and wineserver that note each call
    (and make the prefix's registry file, as wineboot does)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        d = Path(self.tmp.name)
        self.calls = d / "calls"
        bin_dir = d / "bin"
        bin_dir.mkdir()
        note = 'printf "%%s\\n" "$(basename "$0") $*" >>"%s"\n' % self.calls
        write_tool(bin_dir, "wineboot", note + 'mkdir -p "$WINEPREFIX"; : >"$WINEPREFIX/system.reg"\n')
        write_tool(bin_dir, "wine", note + '[ -z "$FAIL_REG" ]\n')
        write_tool(bin_dir, "wineserver", note)
        self.prefix = d / "prefix"
        self.log = d / "prepare.log"
        self.env = Environment(PATH=str(bin_dir) + os.pathsep + os.environ["PATH"], FAIL_REG=None)
        self.env.__enter__()
        self.addCleanup(self.env.__exit__)

    def prepare(self, links):
        if self.calls.exists():
            self.calls.unlink()
        ok, why = harness.prepare_wine_prefix(self.prefix, links, self.log, harness.Network("host"))
        return ok, why, harness.read_text(self.calls).splitlines()

    @staticmethod
    def reg_add(port, link):
        return ("wine reg add HKLM\\Software\\Wine\\Ports /v COM%d /t REG_SZ /d %s /f"
                % (port, link))

    def test_made_once_then_mapped_again_only_when_a_link_changes(self):
        ok, why, calls = self.prepare({7: "/x/com7", 8: "/x/com8"})
        self.assertTrue(ok, why)
        self.assertEqual(calls, ["wineboot --init", self.reg_add(7, "/x/com7"),
                                 self.reg_add(8, "/x/com8"), "wineserver -w"])
        ok, _, calls = self.prepare({8: "/x/com8", 7: "/x/com7"})
        self.assertEqual((ok, calls), (True, []))
        # Another run's link for the same port: the registry must name it, or Wine would open
        # the other run's line.
        ok, _, calls = self.prepare({7: "/y/com7"})
        self.assertEqual((ok, calls), (True, [self.reg_add(7, "/y/com7"), "wineserver -w"]))
        ok, _, calls = self.prepare({7: "/y/com7"})
        self.assertEqual(calls, [])

    def test_a_failed_mapping_is_tried_again_by_the_next_run(self):
        self.prepare({7: "/x/com7"})
        os.environ["FAIL_REG"] = "1"
        ok, why, calls = self.prepare({7: "/z/com7"})
        self.assertFalse(ok)
        self.assertIn(str(self.log), why)
        self.assertEqual(calls[-1], "wineserver -w", "the registry must still be written out")
        del os.environ["FAIL_REG"]
        ok, _, calls = self.prepare({7: "/z/com7"})
        self.assertEqual((ok, calls), (True, [self.reg_add(7, "/z/com7"), "wineserver -w"]))

    def test_the_command_line_prepares_the_same_way(self):
        r = subprocess.run([sys.executable, str(HERE / "harness.py"), "wine-prefix",
                            str(self.prefix), "COM7=/x/com7", "--log", str(self.log)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(self.reg_add(7, "/x/com7"), harness.read_text(self.calls))
        r = subprocess.run([sys.executable, str(HERE / "harness.py"), "wine-prefix",
                            str(self.prefix), "LPT1=/x"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2)

    def test_set_link_replaces_a_link_in_place(self):
        link = Path(self.tmp.name) / "com7"
        harness.set_link(link, "/dev/pts/1")
        harness.set_link(link, "/dev/pts/2")
        self.assertEqual(os.readlink(link), "/dev/pts/2")
        self.assertFalse(link.with_name("com7.new").exists())


if __name__ == "__main__":
    unittest.main()
