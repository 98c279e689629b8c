#!/usr/bin/env python3
"""Sends one SIP message (a file, sent as is) over UDP from a loopback port
and prints the status code of the first final response, or "none" when
nothing final comes back within the time given.

usage: sip_raw_send.py PORT FILE [SECONDS]"""
import socket
import sys
import time


def main():
    port = int(sys.argv[1])
    data = open(sys.argv[2], "rb").read()
    wait = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    local = s.getsockname()[1]
    data = data.replace(b"LOCALPORT", str(local).encode())
    s.sendto(data, ("127.0.0.1", port))
    deadline = time.time() + wait
    while time.time() < deadline:
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            reply, _ = s.recvfrom(65535)
        except socket.timeout:
            break
        first = reply.split(b"\r\n", 1)[0].split(b" ")
        if len(first) > 1 and first[0] == b"SIP/2.0" and first[1].isdigit() and int(first[1]) >= 200:
            print(int(first[1]))
            return
    print("none")


if __name__ == "__main__":
    main()
