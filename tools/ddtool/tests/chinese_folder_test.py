#!/usr/bin/env python3
"""The built tool on a Chinese system: ddtool and the driver library in a folder with a Chinese
name, the system's code page 936 (under Wine: the zh_CN locale, which makes Wine's ANSI code
page GBK), and the temporary folder (TEMP and TMP under Wine, TMPDIR on Linux) in a folder with
a Chinese name, as under a Chinese user name.

- `ddtool serve` finds the library beside itself and names its folder right; `ddtool status`
  and `ddtool call` (a Chinese ticket) from the same folder reach a simulated controller.
- `ddtool config` reads the configuration beside the library, and the driver, which opens the
  temporary copy and writes its Log there with ANSI calls, gets that folder in GBK: its
  messages come back and nothing is made under another name.
- Under Wine, a temporary folder whose name GBK lacks (Thai): the driver gets the short (8.3)
  name, or the tool says why it cannot, never another folder.

Wine's user name is the Unix account's, so the Chinese user name is played by TEMP and TMP,
which is where a Chinese user name reaches the tool.

usage: chinese_folder_test.py --tool PATH --lib PATH [--wine]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

INSTALL = "排队叫号 系统"
TEMP = "临时文件"
NO_GBK = "ไทย"
CONFIG = ("[Log]\r\nLogLevel=1\r\nLogSavedDays=30\r\n"
          "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=1\r\n"
          "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nWidth=8\r\nHeight=2\r\n"
          "ShowTicketStyle=2\r\nShowWindows=3\r\n").encode("gbk")
SUMMARY = "[InitializeData]日志级别:[1]"

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def make_locale(root):
    """A zh_CN.UTF-8 locale of the test's own (LOCPATH), so that no system locale is needed."""
    if not os.path.exists("/usr/share/i18n/locales/zh_CN"):
        sys.exit("chinese_folder_test: no zh_CN locale source (Debian's locales package)")
    path = os.path.join(root, "locale")
    os.makedirs(path)
    subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(path, "zh_CN.UTF-8")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Tool:
    def __init__(self, args, install, env):
        self.args, self.install, self.env = args, install, env

    def command(self, rest, temp=None):
        if not self.args.wine:
            return [os.path.join(self.install, "ddtool")] + rest
        if temp is None:
            return ["wine", "ddtool.exe"] + rest
        # Wine takes no TEMP or TMP from Unix: cmd sets them for the tool it starts.
        t = windows_path(temp)
        return ["wine", "cmd", "/c", "set", "TEMP=" + t, "&&", "set", "TMP=" + t, "&&",
                "ddtool.exe"] + rest

    def environment(self, temp=None):
        env = dict(self.env)
        if temp is not None and not self.args.wine:
            env["TMPDIR"] = temp
        return env

    def run(self, rest, temp=None, timeout=60):
        r = subprocess.run(self.command(rest, temp), cwd=self.install, env=self.environment(temp),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def start(self, rest):
        return subprocess.Popen(self.command(rest), cwd=self.install, env=self.environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)


def read_line_with(process, text, seconds):
    """The lines `process` printed up to the first holding `text`, bounded in time."""
    lines = []
    end = time.monotonic() + seconds
    os.set_blocking(process.stdout.fileno(), False)
    buffer = b""
    while time.monotonic() < end:
        chunk = process.stdout.read()
        if chunk:
            buffer += chunk
            *whole, buffer = buffer.split(b"\n")
            for line in whole:
                lines.append(line.decode("utf-8", "replace").rstrip("\r"))
                if text in lines[-1]:
                    return lines
        elif process.poll() is not None:
            break
        else:
            time.sleep(0.05)
    return lines


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def calls(tool, install):
    serve = tool.start(["serve", "--seconds", "90"])
    sim = None
    try:
        lines = read_line_with(serve, "serving", 60)
        library = os.path.join(install, "DeviceDriver.dll" if tool.args.wine else "libDeviceDriver.so")
        shown = windows_path(library) if tool.args.wine else library
        check(any(l == "library: " + shown for l in lines),
              "serve names the library in the Chinese folder: " + repr(lines[:1]))
        check(any(l.startswith("serving calls") for l in lines), "serve serves the calls")
        sim = tool.start(["sim", "--ack", "--status-reply", "--json", "--width", "8",
                          "--seconds", "80"])
        # The status is 0 once the simulated controller polls; each refusal takes up to 5 s.
        end = time.monotonic() + 40
        code, out, err = 1, "", ""
        while time.monotonic() < end:
            code, out, err = tool.run(["status", "1"])
            if code == 0 or code == 3:
                break
        check(code == 0 and "GetDeviceStatus result 0" in out,
              "status from the Chinese folder: %d %r %r" % (code, out, err))
        code, out, err = tool.run(["call", "1", "张三", "3"])
        check(code == 0 and "ShowCallInfo result 0" in out,
              "call with a Chinese ticket: %d %r %r" % (code, out, err))
        stop(sim)
        seen = sim.stdout.read().decode("utf-8", "replace")
        shown = [json.loads(l) for l in seen.splitlines() if l.startswith("{")]
        check(any("张三" in json.dumps(e, ensure_ascii=False) for e in shown),
              "the screen shows the ticket 张三")
    finally:
        if sim:
            stop(sim)
        stop(serve)


def logs(tool):
    # The day's log of the calls above, found beside the tool in the Chinese folder: the folder
    # text becomes a path in the system's wide form, or the folder is "not there".
    code, out, err = tool.run(["log"])
    check(code == 0 and "张三" in out, "log lists the day from the Chinese folder: %d %r" % (code, err))
    code, out, err = tool.run(["watch", "--once", "--json"])
    check(code == 0 and out.strip().startswith("{"),
          "watch reads the log in the Chinese folder: %d %r" % (code, err))


def config(tool, root, install):
    temp = os.path.join(root, TEMP)
    os.makedirs(temp)
    before = sorted(os.listdir(root))
    code, out, err = tool.run(["config"], temp=temp)
    ini = os.path.join(install, "DeviceDriverConf.ini")
    shown = windows_path(ini) if tool.args.wine else ini
    check(code in (0, 1) and ("configuration: " + shown) in out,
          "config reads the file beside the library: %d %r" % (code, err))
    check(SUMMARY in out, "the driver's messages come back from the Chinese temporary folder")
    check(os.listdir(temp) == [], "the temporary folder is left empty")
    check(sorted(os.listdir(root)) == before,
          "nothing is made under another name: %r" % sorted(os.listdir(root)))

    if not tool.args.wine:
        return
    # No GBK form: the short name (Wine makes one for every long name), or a clear refusal.
    other = os.path.join(root, NO_GBK)
    os.makedirs(other)
    before = sorted(os.listdir(root))
    code, out, err = tool.run(["config"], temp=other)
    refused = code == 2 and "ANSI code page" in err
    check((code in (0, 1) and SUMMARY in out) or refused,
          "a temporary folder outside GBK: messages or a clear refusal: %d %r" % (code, err))
    check(sorted(os.listdir(root)) == before and os.listdir(other) == [],
          "nothing is made under another name: %r" % sorted(os.listdir(root)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--wine", action="store_true")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ddtool-chinese-")
    try:
        locale = make_locale(root)
        work = os.path.join(root, "work")
        install = os.path.join(work, INSTALL)
        os.makedirs(install)
        shutil.copy(args.tool, install)
        shutil.copy(args.lib, install)
        with open(os.path.join(install, "DeviceDriverConf.ini"), "wb") as f:
            f.write(CONFIG)
        env = dict(os.environ, LOCPATH=locale, LC_ALL="zh_CN.UTF-8", LANG="zh_CN.UTF-8")
        tool = Tool(args, install, env)
        calls(tool, install)
        logs(tool)
        config(tool, work, install)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
