#!/usr/bin/env python3
"""RTMPT test peer: an HTTP tunnel server on 127.0.0.1 that relays each
tunnel's bytes to an RTMP server over TCP.

  rtmpt_relay.py PORT UPSTREAM_PORT LOG_FILE [MODE]

MODE: "normal"; "nolf" (the open answer has no line feed in 40 bytes);
"leadinglf" (the open answer starts with one); "even" (the first response
after the open begins with an even byte). Every request is logged to
LOG_FILE as one line: "<verb> <path> expect=<0|1> inflight=<n>".
"""
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, UPSTREAM, LOG, MODE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], (sys.argv[4] if len(sys.argv) > 4 else "normal")
lock = threading.Lock()
sessions = {}
inflight = {}
counter = [0]


class Session:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", UPSTREAM))
        self.buffer = bytearray()
        self.cond = threading.Condition()
        self.closed = False
        self.responses = 0
        # Requests run in their sequence order: two in flight arrive on two
        # connections, and their bytes must reach the server in order.
        self.order = threading.Condition()
        self.next = 0
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buffer += data
                self.cond.notify_all()

    def take(self, wait):
        with self.cond:
            if not self.buffer and not self.closed and wait:
                self.cond.wait(0.02)
            data = bytes(self.buffer[:262144])
            del self.buffer[:len(data)]
            return data


def log(line):
    with lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body leave in two writes: without this Nagle holds the
        # body until the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/x-fcs")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "keep-alive")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        parts = self.path.strip("/").split("/")
        verb = parts[0]
        sid = parts[1] if len(parts) > 1 else ""
        with lock:
            inflight[sid] = inflight.get(sid, 0) + 1
            now = inflight[sid]
        log("%s %s expect=%d inflight=%d t=%.4f len=%d" % (verb, self.path, 1 if self.headers.get("Expect") else 0, now, time.monotonic(), length))
        try:
            self.handle_verb(verb, sid, body)
        finally:
            with lock:
                inflight[sid] -= 1

    def handle_verb(self, verb, sid, body):
        session = sessions.get(sid)
        if verb != "open" and session is not None:
            seq = int(self.path.rstrip("/").split("/")[-1])
            with session.order:
                session.order.wait_for(lambda: session.next == seq, timeout=5)
            try:
                return self.handle_in_order(verb, sid, body)
            finally:
                with session.order:
                    session.next = max(session.next, seq + 1)
                    session.order.notify_all()
        return self.handle_in_order(verb, sid, body)

    def handle_in_order(self, verb, sid, body):
        if verb == "open":
            if MODE == "nolf":
                return self.reply(b"A" * 40)
            if MODE == "leadinglf":
                return self.reply(b"\nabcd")
            with lock:
                counter[0] += 1
                sid = "t%03dx" % counter[0]
                sessions[sid] = Session()
            return self.reply(sid.encode() + b"\n")
        session = sessions.get(sid)
        if session is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if verb == "close":
            with lock:
                sessions.pop(sid, None)
            session.sock.close()
            return self.reply(b"\x00")
        if verb == "send" and body:
            try:
                session.sock.sendall(body)
            except OSError:
                pass
        data = session.take(verb == "idle")
        session.responses += 1
        first = 0x01 if data else 0x03
        if MODE == "even" and session.responses >= 2:
            first = 0x04
        self.reply(bytes([first]) + data)


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    server.serve_forever()
