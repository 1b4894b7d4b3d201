#!/usr/bin/env python3
"""Serial line for the Windows build's tests under Wine.

Opens a pseudo-terminal, points a stable link at its slave side (Wine maps a COM port to that
link through its registry) and relays the master side to one TCP client at a time on loopback,
so that a test program running under Wine can play the controller at the other end of the line.
Bytes that the driver writes while no client is connected are discarded. Ends after --seconds.
"""
import argparse
import os
import select
import socket
import time
import tty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=3600)
    a = ap.parse_args()

    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    slave_name = os.ttyname(slave)
    try:
        os.unlink(a.link)
    except FileNotFoundError:
        pass
    os.symlink(slave_name, a.link)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(4)
    client = None
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        watch = [srv, master] + ([client] if client else [])
        ready, _, _ = select.select(watch, [], [], 0.5)
        for r in ready:
            if r is srv:
                c, _ = srv.accept()
                if client:
                    client.close()
                client = c
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            elif r is master:
                data = os.read(master, 4096)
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
                else:
                    os.write(master, data)


if __name__ == "__main__":
    main()
