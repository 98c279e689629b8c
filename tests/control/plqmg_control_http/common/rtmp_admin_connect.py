#!/usr/bin/env python3
"""One RTMP administration connect, written byte by byte so that a test can
send what ready-made clients will not: a tcUrl without a port, no tcUrl at
all, a user name or password holding a zero byte.

    rtmp_admin_connect.py PORT USER PASSWORD [TCURL]

USER and PASSWORD take Python escapes (\\x00); without TCURL the connect
object carries no tcUrl. Prints SUCCESS, REFUSED or NOTHING and what came
back, and exits 0."""
import os
import socket
import struct
import sys
import time


def amf_string(text):
    data = text.encode("utf-8", "surrogatepass")
    return b"\x02" + struct.pack(">H", len(data)) + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def amf_object(pairs):
    out = b"\x03"
    for name, value in pairs:
        key = name.encode()
        out += struct.pack(">H", len(key)) + key + value
    return out + b"\x00\x00\x09"


def chunks(body, type_id, csid=3, size=128):
    header = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + bytes([type_id]) + b"\x00\x00\x00\x00"
    out = header + body[:size]
    for i in range(size, len(body), size):
        out += bytes([0xC0 | csid]) + body[i:i + size]
    return out


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def main():
    port = int(sys.argv[1])
    user = sys.argv[2].encode().decode("unicode_escape")
    password = sys.argv[3].encode().decode("unicode_escape")
    tc_url = sys.argv[4] if len(sys.argv) > 4 else None
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    c1 = struct.pack(">I", 0) + b"\x00\x00\x00\x00" + os.urandom(1528)
    sock.sendall(b"\x03" + c1)
    read_exactly(sock, 1)
    s1 = read_exactly(sock, 1536)
    read_exactly(sock, 1536)
    sock.sendall(s1)
    pairs = [("app", amf_string("admin"))]
    if tc_url is not None:
        pairs.append(("tcUrl", amf_string(tc_url)))
    pairs.append(("objectEncoding", amf_number(0)))
    body = amf_string("connect") + amf_number(1) + amf_object(pairs) + amf_string(user) + amf_string(password)
    sock.sendall(chunks(body, 20))
    got = b""
    end = time.monotonic() + 15
    sock.settimeout(1)
    while time.monotonic() < end:
        if b"NetConnection.Connect.Success" in got or b"_error" in got and b"description" in got and \
                (b"failed" in got or b"rejected" in got or b"disabled" in got):
            break
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not piece:
            break
        got += piece
    if b"NetConnection.Connect.Success" in got:
        verdict = "SUCCESS"
    elif b"_error" in got:
        verdict = "REFUSED"
    else:
        verdict = "NOTHING"
    print(verdict, repr(got[-400:]))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
