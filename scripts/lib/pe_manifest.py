#!/usr/bin/env python3
"""Checks the application manifest of a 32-bit Windows program: the resource RT_MANIFEST (24)
with id 1, read from the file's resource section, must declare requestedExecutionLevel
asInvoker (no UAC file virtualization) and support Windows 7, 8, 8.1 and 10/11.

usage: pe_manifest.py FILE   (exit 0 when it does; otherwise the reason and exit 1)
"""
import struct
import sys

RT_MANIFEST = 24
WANTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def manifest(data):
    """The bytes of resource RT_MANIFEST 1 (any language), or None."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    directories = opt + (96 if magic == 0x10B else 112)
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    if rsrc_rva == 0:
        return None
    table = opt + optional
    base = None
    for i in range(sections):
        s = table + 40 * i
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        if vaddr <= rsrc_rva < vaddr + max(vsize, rawsize):
            base = rawptr + (rsrc_rva - vaddr)
            delta = vaddr - rawptr
    if base is None:
        return None

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        for k in range(named + ids):
            name, value = struct.unpack_from("<II", data, base + offset + 16 + 8 * k)
            yield name, value

    for kind, value in entries(0):
        if kind != RT_MANIFEST or not value & 0x80000000:
            continue
        for ident, value2 in entries(value & 0x7FFFFFFF):
            if ident != 1 or not value2 & 0x80000000:
                continue
            for _, leaf in entries(value2 & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                return data[rva - delta:rva - delta + size]
    return None


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    text = manifest(data)
    if text is None:
        print("no manifest resource (RT_MANIFEST 1)")
        return 1
    text = text.decode("utf-8", "replace")
    if 'level="asInvoker"' not in text or "requestedExecutionLevel" not in text:
        print("the manifest does not declare requestedExecutionLevel asInvoker")
        return 1
    missing = [name for guid, name in WANTED_OS.items() if f'Id="{guid}"' not in text]
    if missing:
        print("the manifest does not declare support for " + ", ".join(missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
