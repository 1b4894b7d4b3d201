#!/usr/bin/env python3
"""Writes the hand-made seed corpora under corpus/<target>/ (run from anywhere; rerun after
editing). Each seed is one small, meaningful input; the fuzzer grows the rest. libFuzzer writes
new inputs into the first corpus folder it is given, so give it a scratch folder first and
these folders after it (scripts/fuzz does)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def hexb(text):
    return bytes(int(p, 16) for p in text.split())


def checksum(frame):
    x = 0
    for b in frame:
        x ^= b
    return x


def frame(dst, src, cmd, payload=b""):
    """Unstuffed frame: header, payload, checksum, FF FF."""
    body = bytes([dst, src, 1, 1, cmd, len(payload) >> 8, len(payload) & 0xFF]) + payload
    return body + bytes([checksum(body)]) + b"\xff\xff"


def stuff(unstuffed):
    out = bytearray()
    for b in unstuffed[:-2]:
        if b == 0xFF:
            out += b"\xfd\xfb"
        elif b == 0xFD:
            out += b"\xfd\xf9"
        else:
            out.append(b)
    return bytes(out) + b"\xff\xff"


def field(text):
    return "%04d%s" % (len(text.encode("utf-8")), text)


def show(device_type, screen, ticket, window, style="1"):
    rest = "%d8" % device_type + field(str(screen)) + field(ticket) + field(window) + field(style)
    return "%04d" % len(rest) + rest


def status(device_type, screen):
    rest = "%d9" % device_type + field(str(screen))
    return "%04d" % len(rest) + rest


POLL = frame(0x21, 0x80, 0x01)
OPEN_REQUEST = frame(0x21, 0x80, 0x14)
STATUS_PAYLOAD = bytes([0x01, 0x02, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00])


def handler():
    t = "handler_fuzz"
    write(t, "twp5_a001_w5", show(3, 5, "A001", "5"))
    # The same request with one '0' too many: the fields then run past the received text.
    write(t, "extra_zero_fields_past_end", "0025380001500004A001000150001" "1")
    write(t, "twp1_a001_w3", show(3, 1, "A001", "3"))
    write(t, "twp_fanout_w2", show(3, 2, "B017", "2", "1"))
    write(t, "twp4_subcommand_w4", show(3, 4, "C100", "4", "1"))
    write(t, "twp6_window9_english", show(3, 6, "D9", "9"))
    write(t, "twp_window0", show(3, 1, "A1", "0"))
    write(t, "twp5_unsupported_style", show(3, 5, "A001", "8"))
    write(t, "twp3_bad_group", show(3, 3, "A001", "7"))
    write(t, "line1_number", show(2, 1, "A001", "5"))
    write(t, "line2_both_texts", show(2, 2, "Z999", "12"))
    write(t, "line3_template_overflow", show(2, 3, "123456789", "123456789"))
    write(t, "line4_bad_group", show(2, 4, "A001", "1"))
    write(t, "line5_bad_style", show(2, 5, "A001", "1"))
    write(t, "line6_english", show(2, 6, "a12", "3"))
    write(t, "line1_ticket_minus", show(2, 1, "-12", "3"))
    write(t, "line1_gbk_ticket", show(2, 1, "号1", "3"))
    write(t, "status_twp5", status(3, 5))
    write(t, "status_line2", status(2, 2))
    write(t, "screen_out_of_range", show(3, 13, "A001", "1"))
    write(t, "screen_zero", status(2, 0))
    write(t, "type_4", show(4, 1, "A001", "1"))
    write(t, "command_7", "0007370001" "1")
    write(t, "short", "0003")
    write(t, "address_past_end", "0025389999")
    write(t, "address_too_long", "2000" "38" "0600" + "1" * 600)
    write(t, "ticket_too_long", show(3, 1, "1234567890", "1"))
    write(t, "fields_past_end", "002538000110004A0010001")


def network():
    t = "network_frame_fuzz"
    write(t, "poll_brief", b"0010" + hexb("21 80 01 01 01 00 00 A1 FF FF"))
    write(t, "poll", b"0010" + stuff(POLL))
    write(t, "open_request", b"0010" + stuff(OPEN_REQUEST))
    ack = stuff(frame(0x21, 0xC1, 0x61, b"\x00"))
    write(t, "ack_line1", b"%04d" % len(ack) + ack)
    st = stuff(frame(0x21, 0xE1, 0x68, STATUS_PAYLOAD))
    write(t, "status_twp1", b"%04d" % len(st) + st)
    stuffed = stuff(frame(0x21, 0x80, 0x01, b"\xff\xfd\x10"))
    write(t, "stuffed_payload", b"%04d" % len(stuffed) + stuffed)
    write(t, "escape_before_terminator", b"0011" + hexb("21 80 01 01 01 00 00 A0 FD FF FF"))
    write(t, "length_field_wrong", b"0010" + hexb("21 80 01 01 01 00 05 A5 FF FF"))
    write(t, "no_terminator", b"0010" + hexb("21 80 01 01 01 00 00 A0 FF 00"))
    write(t, "prefix_only", b"0000")
    write(t, "unstuff_example", b"0006" + hexb("05 FD FB 07 FF FF"))


def serial():
    t = "serial_receive_fuzz"
    write(t, "poll", stuff(POLL))
    write(t, "poll_poll", stuff(POLL) + stuff(POLL))
    write(t, "noise_then_ack", b"\x00\x13\xff" + stuff(frame(0x21, 0xC2, 0x61)))
    write(t, "status_stuffed", stuff(frame(0x21, 0xE1, 0x68, STATUS_PAYLOAD + b"\xff\xfd")))
    write(t, "bad_checksum", hexb("21 80 01 01 01 00 00 A1 FF FF"))
    write(t, "short_frame", hexb("21 80 01 FF FF"))
    write(t, "escape_before_terminator", hexb("21 80 01 01 01 00 00 A0 FD FF FF"))
    write(t, "unstuff_example", hexb("FD 10 FF FF"))


def dispatcher():
    t = "dispatcher_fuzz"
    g1_level2 = 0x20
    opened = 0x04
    failing = 0x08
    ack_wait = 0x40  # HasWirelessACK 1

    def entry(bus, index, kind, state):
        return bytes([bus, index, kind, state])

    write(t, "poll_unopened", bytes([g1_level2, 0]) + POLL + POLL)
    write(t, "open_request", bytes([g1_level2 | opened, 0]) + OPEN_REQUEST)
    # A queued packet released by a poll, then acknowledged by its line screen.
    write(t, "poll_then_ack",
          bytes([g1_level2 | opened | ack_wait, 2]) + entry(0xC1, 1, 0x08, 0x02) +
          entry(0xC2, 2, 0x10, 0x00) + POLL + frame(0x21, 0xC1, 0x61) + frame(0x21, 0xC2, 0x61))
    # A sent status query of TWP screen 1 answered by its status reply.
    write(t, "status_reply_twp1",
          bytes([g1_level2 | opened, 1]) + entry(0xE1, 1, 0x06, 0x03) +
          frame(0x21, 0xE1, 0x68, STATUS_PAYLOAD))
    # Status reply from the 0x60 range for line screen 1 (flag byte 12 set).
    write(t, "status_reply_alt_line",
          bytes([g1_level2 | opened, 1]) + entry(0xC1, 1, 0x04 | 0x03, 0x03) +
          frame(0x21, 0x61, 0x68, STATUS_PAYLOAD[:5] + b"\x01" + STATUS_PAYLOAD[6:]))
    # Group 2: line screen 3 is number 30 (0xDE), TWP screen 2 is number 15 (0xEF).
    write(t, "group2_acks",
          bytes([g1_level2 | opened | 1, 2]) + entry(0xDE, 3, 0x01, 0x01) +
          entry(0xEF, 2, 0x02, 0x01) + frame(0x21, 0xDE, 0x61) + frame(0x21, 0xEF, 0x61))
    write(t, "wired_ack", bytes([g1_level2 | opened, 1]) + entry(0xC1, 1, 0, 0) +
          frame(0x21, 0x21, 0x61))
    write(t, "twp_not_in_group", bytes([g1_level2 | opened, 0]) + frame(0x21, 0xE5, 0x61))
    write(t, "unknown_command", bytes([g1_level2 | opened, 1]) + entry(0xC1, 1, 0, 0) +
          frame(0x21, 0x80, 0x33))
    write(t, "failing_link", bytes([g1_level2 | failing, 1]) + entry(0xC1, 1, 0, 0x02) +
          POLL + POLL)
    write(t, "short_frames", bytes([g1_level2, 0]) + b"\x21\x80\xff\xff" + b"\x01")


def profile():
    t = "profile_fuzz"
    example = os.path.join(HERE, "..", "..", "examples", "DeviceDriverConf.ini")
    if os.path.exists(example):
        with open(example, "rb") as f:
            write(t, "example", f.read())
    write(t, "levels", "[Log]\r\nLogLevel = 02 \r\n[log]\nLOGLEVEL=1\n")
    write(t, "quotes", "[Wireless1]\nIP=\"  q  \"\nsq='single'\nu=\"open\n")
    write(t, "comment_and_dups", "[ twp1 ]\r; c\rShowStyleCN=val ; c\rShowStyleCN=second\r")
    write(t, "numbers", "[Log]\nLogLevel=0x10\n[Log]\nLogLevel=7\n")
    write(t, "wraps", "[Log]\nLogLevel=4294967297\n[Window31]\nShowWindows=99999999999\n")
    write(t, "no_section", "key=dflt value\n[T]\n==x\n")
    write(t, "long_value", "[Log]\nLogLevel=" + "9" * 300 + "\n")
    write(t, "bom_utf8", b"\xef\xbb\xbf[twp1]\nShowStyleCN=\xe8\xaf\xb7*\n")
    write(t, "bom_utf16", "[Log]\nLogLevel=2\n".encode("utf-16"))
    write(t, "empty_and_missing", "[Wireless1]\nIP=\nLogLevel\n")


if __name__ == "__main__":
    handler()
    network()
    serial()
    dispatcher()
    profile()
