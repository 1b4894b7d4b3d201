#!/usr/bin/env python3
"""Serial line for the Windows build's tests under Wine.

Opens a pseudo-terminal, points a stable link at its slave side (Wine maps a COM port to that
link through its registry) and relays the master side to one TCP client at a time on loopback,
so that a test program running under Wine can play the controller at the other end of the line.
Bytes that the driver writes while no client is connected are discarded. Ends after --seconds.

With --control, a second loopback port takes one command per line and answers "ok":
  unplug  the pseudo-terminal closes and the link goes, as when an adapter is pulled out;
  plug    a new pseudo-terminal under the same link, as when the adapter comes back;
  stall   the line holds its output and the bridge stops reading it, so the driver's writes
          cannot drain and stall at once;
  drain   the line's output goes on, and reading (and relaying) with it.
"""
import argparse
import os
import select
import socket
import termios
import time
import tty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--control", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=3600)
    a = ap.parse_args()

    line = {"master": None, "slave": None}

    def unplug():
        try:
            os.unlink(a.link)
        except FileNotFoundError:
            pass
        for end in ("master", "slave"):
            if line[end] is not None:
                os.close(line[end])
                line[end] = None

    def plug():
        unplug()
        master, slave = os.openpty()
        tty.setraw(master)
        tty.setraw(slave)
        os.symlink(os.ttyname(slave), a.link)
        line["master"], line["slave"] = master, slave

    def hold(held):
        # Held output belongs to the terminal, so the driver's writes on its own descriptor
        # of the slave stop too (without it they would only stop once the buffers are full).
        if line["slave"] is not None:
            try:
                termios.tcflow(line["slave"], termios.TCOOFF if held else termios.TCOON)
            except termios.error:
                pass

    plug()
    reading = True
    ctl_srv = None
    ctl = None
    ctl_text = b""
    if a.control:
        ctl_srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ctl_srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ctl_srv.bind(("127.0.0.1", a.control))
        ctl_srv.listen(4)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(4)
    client = None
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        master = line["master"]
        watch = [srv] + ([master] if master is not None and reading else [])
        watch += [x for x in (client, ctl_srv, ctl) if x is not None]
        ready, _, _ = select.select(watch, [], [], 0.5)
        for r in ready:
            if r is ctl_srv:
                c, _ = ctl_srv.accept()
                if ctl:
                    ctl.close()
                ctl, ctl_text = c, b""
            elif r is ctl:
                data = ctl.recv(256)
                if not data:
                    ctl.close()
                    ctl = None
                    continue
                ctl_text += data
                while b"\n" in ctl_text:
                    command, ctl_text = ctl_text.split(b"\n", 1)
                    command = command.strip()
                    if command == b"unplug":
                        unplug()
                    elif command == b"plug":
                        # A fresh line is never held, whatever the one before was.
                        plug()
                        reading = True
                    elif command == b"stall":
                        reading = False
                        hold(True)
                    elif command == b"drain":
                        reading = True
                        hold(False)
                    ctl.sendall(b"ok\n")
            elif r is srv:
                c, _ = srv.accept()
                if client:
                    client.close()
                client = c
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            elif r is master:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""
                if client and data:
                    try:
                        client.sendall(data)
                    except OSError:
                        client.close()
                        client = None
            elif r is client:
                try:
                    data = client.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    client.close()
                    client = None
                elif line["master"] is not None:
                    try:
                        os.write(line["master"], data)
                    except OSError:
                        pass


if __name__ == "__main__":
    main()
