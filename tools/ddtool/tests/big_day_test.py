#!/usr/bin/env python3
"""`ddtool log` on a 300 MB day, as a busy site's LogLevel-2 day comes: the tool works through
it (also the 32-bit tool under Wine), its first lines come before it has read the day, its
peak memory stays within the stated bound of 64 MiB (under Wine that includes Wine's own
share), and SIGINT ends a listing of it at once. The day is written to a temporary folder and
removed at the end.

usage: big_day_test.py --tool PATH [--wine] [--mib 300] [--bound-mib 64]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DAY = "2024-03-05"

# One controller's 200 ms at LogLevel 2, with a call, its packet, its acknowledgement and its
# reply every block; @@ stands for the block's time stamp. Written as the driver writes: GBK,
# CR LF.
PDJ_BLOCK = "\r\n".join([
    "[@@][tran_proc_wireless]收到无线控制器『轮询』命令，组号[1]",
    "[@@][Proc_Wireless_Socket]接收无线数据包，长度=14",
    "30 30 31 30 21 80 01 01 01 00 00 A0 FF FF ",
    "[@@][PushOperCommand]设备操作命令进入第[1]组队列，队列长度[1]，队列流水号[7]",
    "[@@][ReturnOperMsg]发送数据包到第[1]组无线控制器，当前队列长度[1]，当前队列位置[0]",
    "E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF ",
    "[@@][ReturnOperMsg]发送结果：成功",
    "[@@][tran_proc_wireless]收到无线通信『通信ACK』命令，组号[1]",
    "[@@][ProcWirelessACK]第[1]组返回无线ACK，队列位置[0]，队列流水号[7]",
    "[@@][PopupOperCommand]弹出设备操作队列，组号[1]，队列流水号[7]，队列长度[1]，队列当前位置[0]，处理状态[0]",
    "[@@][Proc_OperateDevice_Socket]接收数据包：002538000121000412340001300011",
    "",
]).encode("gbk")
TWP_BLOCK = "\r\n".join([
    "[@@][ShowCallInfo]iAddr=[2]，pNumber=[B123]，ppWinId=[12]，pStyle=[1]",
    "[@@][ShowCallInfo]发送综合屏[2]操作数据包：002538000122000412340002120001" + "1",
    "[@@][ShowCallInfo]接收综合屏[2]操作返回数据包：0013000000010",
    "",
]).encode("gbk")


def stamp(ms):
    s, ms = divmod(ms, 1000)
    m, s = divmod(s, 60)
    h, m = divmod(m, 60)
    return f"{DAY} {h % 24:02d}:{m:02d}:{s:02d}.{ms:03d}".encode()


def write_day(folder, mib):
    """Both files of the day, `mib` MiB in all; the number of calls in them."""
    stamps = PDJ_BLOCK.count(b"@@") + TWP_BLOCK.count(b"@@")
    block = len(PDJ_BLOCK) + len(TWP_BLOCK) + stamps * (23 - 2)  # the stamps replace @@
    blocks = mib * 1024 * 1024 // block
    with open(os.path.join(folder, f"PDJ.{DAY}.txt"), "wb") as pdj, \
            open(os.path.join(folder, f"TWP.{DAY}.txt"), "wb") as twp:
        pdj_parts, twp_parts = [], []
        for i in range(blocks):
            at = stamp(i * 86400 * 1000 // blocks)  # the blocks spread over the day
            pdj_parts.append(PDJ_BLOCK.replace(b"@@", at))
            twp_parts.append(TWP_BLOCK.replace(b"@@", at))
            if len(pdj_parts) == 2000:
                pdj.write(b"".join(pdj_parts))
                twp.write(b"".join(twp_parts))
                pdj_parts, twp_parts = [], []
        pdj.write(b"".join(pdj_parts))
        twp.write(b"".join(twp_parts))
    return blocks


def command(args, *rest):
    return (["wine", args.tool] if args.wine else [args.tool]) + list(rest)


def run_whole(args, folder, calls):
    """Lists the day to its end; checks the first lines come early and the summary counts."""
    started = time.monotonic()
    p = subprocess.Popen(command(args, "log", folder, "--date", DAY), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    first = p.stdout.readline()
    first_s = time.monotonic() - started
    tail = b""
    while True:
        chunk = p.stdout.read(1 << 20)
        if not chunk:
            break
        tail = (tail + chunk)[-8192:]
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    total_s = time.monotonic() - started
    peak_mib = usage.ru_maxrss / 1024
    print(f"{'wine ' if args.wine else ''}ddtool log: {args.mib} MiB, first line after "
          f"{first_s:.2f} s, all after {total_s:.1f} s, peak RSS {peak_mib:.0f} MiB")
    failures = []
    if p.returncode != 0:
        failures.append(f"exit code {p.returncode}: {err.decode(errors='replace')[-2000:]}")
    if b"[ShowCallInfo]iAddr=[2]" not in first:
        failures.append(f"first line: {first!r}")
    # The first lines come before the day is read: well before the end.
    if first_s > total_s / 4:
        failures.append(f"the first line came after {first_s:.2f} s of {total_s:.1f} s")
    expected = f"calls: {calls} (ShowCallInfo {calls})".encode()
    if expected not in tail or f"answered 0: {calls}".encode() not in tail:
        failures.append(f"summary without {expected!r}: {tail[-600:]!r}")
    if peak_mib > args.bound_mib:
        failures.append(f"peak RSS {peak_mib:.0f} MiB above the bound of {args.bound_mib} MiB")
    return failures


def run_interrupted(args, folder):
    """SIGINT after the first line: the listing ends at once, exit code 130."""
    p = subprocess.Popen(command(args, "log", folder, "--date", DAY), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.readline()
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    # The rest of the output is read while it ends, so a full pipe cannot hold it up.
    while p.stdout.read(1 << 20):
        pass
    err = p.stderr.read()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return ["SIGINT did not end the listing"]
    took = time.monotonic() - sent
    print(f"{'wine ' if args.wine else ''}ddtool log: ended {took:.2f} s after SIGINT, "
          f"exit code {p.returncode}")
    failures = []
    if p.returncode != 130 or b"stopped before the end of the day" not in err:
        failures.append(f"after SIGINT: exit code {p.returncode}, {err[-500:]!r}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--mib", type=int, default=300)
    parser.add_argument("--bound-mib", type=int, default=64)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="ddtool-big-day-")
    try:
        calls = write_day(folder, args.mib)
        target = folder
        if args.wine:
            target = "Z:" + folder.replace("/", "\\")
        failures = run_whole(args, target, calls) + run_interrupted(args, target)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
