#!/usr/bin/env python3
"""Media-server simulator for the RTMP plug-in's tests.

Speaks the RTMP handshake, the chunk stream (header types 0-3, extended
timestamps, control messages) and AMF0, and plays the call-control
applications as a scenario file describes them:

    {"apps": {"registry/LegReg": {"reject_first": 0,
                                   "on_connect": [{"delay": 0.2, "call": "onRequest",
                                                   "args": ["S", "rtmp://x/A/B"]}]},
              "B": {"on_connect": [...]}},
     "default": {...}}

Actions: {"call": name, "args": [...]} (a call with transaction 0 and a
null command object), {"send_array": [...], "method": name} (one AMF0
strict array of strings), {"hostile": true, "method": name} (the table of
malformed frames, then a well-formed message whose first parameter is
"hostile-done"), {"close": true}. Each
may carry "delay" in seconds. Lines on standard input of the form
{"app": name, "actions": [...]} apply actions to that app's live sessions;
"session": id or "flashver": text narrows them to one session or to the
sessions that announced that client version.

The leg and control services are played by rules: an app's "on_array" is
a list of {"match": {"7": "onLeg", ...}, "actions": [...]}; every array of
strings the gateway sends that has those texts at those positions (header
fields count from 0, the first parameter is 7) plays the rule's actions,
with "{N}" in their texts replaced by the array's N-th string (so "{1}" is
the sender's id, a leg's uuid).

Writes a JSON-lines log (--log) of connects, calls, arrays and closes, and
prints {"port": P, "silent_port": Q} on its first line of output; the
silent port accepts connections and never answers. With --media DIR net
streams publish into and play from FLV files there (sim_media.py); --no-record
keeps published media out of files (for load). With --pcap DIR every
session is also written as a capture file for tshark. With --reuse-port
several simulators listen on one port and the kernel shares the
connections out among them (for load beyond one process); with media, a
"pace" event every second counts the media messages sent so far and those
that went out more than 5 ms after their time ("late"), so a load test can
tell when the simulator fell behind. With --arrivals FILE every audio
message a client publishes is noted there as it arrives: "<session>
<stream> <monotonic seconds> <timestamp ms> <bytes>" (for load tests that
judge the media the gateway sends).
"""
import argparse
import asyncio
import json
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import amf0  # noqa: E402
import sim_media  # noqa: E402

MSG_SET_CHUNK_SIZE = 1
MSG_ABORT = 2
MSG_ACK = 3
MSG_USER_CONTROL = 4
MSG_WINDOW_ACK = 5
MSG_PEER_BANDWIDTH = 6
MSG_AMF0_DATA = 18
MSG_AMF0_COMMAND = 20


def hostile_frames():
    """Argument bytes of calls that no well-behaved server sends."""
    s = lambda text: b"\x02" + struct.pack(">H", len(text)) + text  # noqa: E731
    return [
        ("number in array", b"\x0a" + struct.pack(">I", 2) + s(b"a") + b"\x00" + struct.pack(">d", 1.0)),
        ("over-counted array", b"\x0a\xff\xff\xff\xff" + s(b"a")),
        ("string cut short", b"\x0a" + struct.pack(">I", 1) + b"\x02\x00\x20ab"),
        ("nested 100 deep", b"\x0a\x00\x00\x00\x01" * 100 + s(b"x")),
        ("ecma without end", b"\x08" + struct.pack(">I", 1) + b"\x00\x010" + s(b"a")),
        ("no argument", b""),
        ("plain string", s(b"just a string")),
        ("object", amf0.encode({"a": "b"})),
        ("truncated count", b"\x0a\x00\x00"),
    ]


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, **event):
        event["time"] = round(time.time(), 3)
        if self.file:
            self.file.write(json.dumps(event) + "\n")
            self.file.flush()


class ChunkStream:
    """Incremental chunk-stream parser; feed() yields whole messages."""

    def __init__(self):
        self.chunk_size = 128
        self.buffer = bytearray()
        self.streams = {}

    def feed(self, data):
        self.buffer += data
        messages = []
        while True:
            message = self._one()
            if message is None:
                return messages
            if message is not True:
                messages.append(message)

    def _one(self):
        b = self.buffer
        if not b:
            return None
        pos = 1
        fmt, csid = b[0] >> 6, b[0] & 0x3F
        if csid == 0:
            if len(b) < 2:
                return None
            csid, pos = 64 + b[1], 2
        elif csid == 1:
            if len(b) < 3:
                return None
            csid, pos = 64 + b[1] + 256 * b[2], 3
        st = self.streams.setdefault(csid, {"ts": 0, "delta": 0, "length": 0, "type": 0, "sid": 0,
                                            "ext": False, "data": bytearray()})
        need = {0: 11, 1: 7, 2: 3, 3: 0}[fmt]
        if len(b) < pos + need:
            return None
        h = b[pos:pos + need]
        pos += need
        ts_field = int.from_bytes(h[0:3], "big") if fmt < 3 else None
        ext = (ts_field == 0xFFFFFF) if fmt < 3 else st["ext"]
        if ext:
            if len(b) < pos + 4:
                return None
            ext_value = int.from_bytes(b[pos:pos + 4], "big")
            pos += 4
        starting = len(st["data"]) == 0
        if fmt == 0:
            st["length"] = int.from_bytes(h[3:6], "big")
            st["type"] = h[6]
            st["sid"] = int.from_bytes(h[7:11], "little")
        elif fmt == 1:
            st["length"] = int.from_bytes(h[3:6], "big")
            st["type"] = h[6]
        remaining = st["length"] - len(st["data"])
        take = min(remaining, self.chunk_size)
        if len(b) < pos + take:
            return None
        st["ext"] = ext
        if fmt < 3:
            value = ext_value if ext else ts_field
            if fmt == 0:
                st["ts"], st["delta"] = value, 0
            else:
                st["delta"] = value
                st["ts"] += value
        elif starting:
            st["ts"] += st["delta"]
        st["data"] += b[pos:pos + take]
        del self.buffer[:pos + take]
        if len(st["data"]) < st["length"]:
            return True
        message = (st["type"], st["sid"], st["ts"], bytes(st["data"]))
        st["data"] = bytearray()
        if message[0] == MSG_SET_CHUNK_SIZE and len(message[3]) >= 4:
            self.chunk_size = int.from_bytes(message[3][:4], "big") & 0x7FFFFFFF or 128
        return message


class ChunkWriter:
    """Chooses the smallest header type per chunk stream."""

    def __init__(self):
        self.chunk_size = 128
        self.last = {}

    def message(self, csid, mtype, sid, ts, payload):
        out = bytearray()
        prev = self.last.get(csid)
        if prev is None or prev["sid"] != sid or ts < prev["ts"]:
            fmt, field = 0, ts
        else:
            delta = ts - prev["ts"]
            if prev["length"] != len(payload) or prev["type"] != mtype:
                fmt, field = 1, delta
            elif prev["delta"] != delta:
                fmt, field = 2, delta
            else:
                fmt, field = 3, delta
        ext = field >= 0xFFFFFF if fmt < 3 else (prev or {}).get("ext", False)
        if fmt == 3 and ext:
            field = prev["field"]
        header = bytes([(fmt << 6) | csid])
        if fmt < 3:
            header += (0xFFFFFF if ext else field).to_bytes(3, "big")
        if fmt < 2:
            header += len(payload).to_bytes(3, "big") + bytes([mtype])
        if fmt == 0:
            header += sid.to_bytes(4, "little")
        extension = field.to_bytes(4, "big") if ext else b""
        for start in range(0, max(len(payload), 1), self.chunk_size):
            if start == 0:
                out += header + extension
            else:
                out += bytes([(3 << 6) | csid]) + extension
            out += payload[start:start + self.chunk_size]
        self.last[csid] = {"sid": sid, "ts": ts, "length": len(payload), "type": mtype,
                           "delta": field if fmt > 0 else 0, "ext": ext, "field": field}
        return bytes(out)


class Capture:
    """A pcap of one session with made-up Ethernet, IPv4 and TCP headers."""

    def __init__(self, path, client_port, server_port):
        self.path, self.ports = path, (client_port, server_port)
        self.seq = [1000, 5000]
        self.records = []

    def add(self, from_client, data):
        for start in range(0, len(data), 1400):
            piece = data[start:start + 1400]
            i = 0 if from_client else 1
            src, dst = (self.ports if from_client else self.ports[::-1])
            tcp = struct.pack(">HHIIBBHHH", src, dst, self.seq[i], self.seq[1 - i], 5 << 4, 0x18, 65535, 0, 0)
            self.seq[i] += len(piece)
            total = 20 + len(tcp) + len(piece)
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            frame = b"\x00" * 12 + b"\x08\x00" + ip + tcp + piece
            now = time.time()
            self.records.append(struct.pack("<IIII", int(now), int((now % 1) * 1e6), len(frame), len(frame)) + frame)

    def write(self):
        with open(self.path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for record in self.records:
                f.write(record)


class Session:
    counter = 0

    def __init__(self, server, reader, writer):
        Session.counter += 1
        self.id = Session.counter
        self.server, self.reader, self.writer = server, reader, writer
        self.chunks, self.out = ChunkStream(), ChunkWriter()
        self.app = None
        self.flashver = ""
        self.started = time.monotonic()
        self.closed = False
        self.received = 0
        self.acked = 0
        self.window = 2500000
        self.media = sim_media.SessionMedia(self)
        peer = writer.get_extra_info("peername")
        self.capture = None
        if server.pcap_dir:
            path = os.path.join(server.pcap_dir, "session-%d.pcap" % self.id)
            self.capture = Capture(path, peer[1] if peer else 40000, server.port)

    def clock(self):
        return self.server.timestamp_base + int((time.monotonic() - self.started) * 1000)

    def send_raw(self, data):
        if self.closed:
            return
        if self.capture:
            self.capture.add(False, data)
        self.writer.write(data)

    def send(self, csid, mtype, payload, sid=0):
        self.send_raw(self.out.message(csid, mtype, sid, self.clock(), payload))

    def command(self, name, tid, *values):
        self.send(3, MSG_AMF0_COMMAND, amf0.encode(name) + amf0.encode(float(tid)) + b"".join(amf0.encode(v) for v in values))

    def raw_command(self, name, argument_bytes):
        self.send(3, MSG_AMF0_COMMAND, amf0.encode(name) + amf0.encode(0.0) + amf0.encode(None) + argument_bytes)

    async def run(self):
        try:
            c0c1 = await self.reader.readexactly(1537)
            if self.capture:
                self.capture.add(True, c0c1)
            s1 = struct.pack(">II", 0, 0) + os.urandom(1528)
            self.send_raw(b"\x03" + s1 + c0c1[1:])
            c2 = await self.reader.readexactly(1536)
            if self.capture:
                self.capture.add(True, c2)
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                if self.capture:
                    self.capture.add(True, data)
                self.received += len(data)
                if self.received - self.acked >= self.window // 2:
                    self.acked = self.received
                    self.send(2, MSG_ACK, struct.pack(">I", self.received & 0xFFFFFFFF))
                for message in self.chunks.feed(data):
                    await self.handle(*message)
                await self.writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.finish("peer")

    def finish(self, by):
        if self.closed:
            return
        self.closed = True
        self.server.log.write(event="close", session=self.id, app=self.app, by=by)
        if self in self.server.sessions:
            self.server.sessions.remove(self)
        self.media.close()
        if self.capture:
            self.capture.write()
        try:
            self.writer.close()
        except Exception:
            pass

    async def handle(self, mtype, sid, ts, payload):
        if mtype == MSG_USER_CONTROL and len(payload) >= 6 and struct.unpack(">H", payload[:2])[0] == 6:
            self.send(2, MSG_USER_CONTROL, struct.pack(">H", 7) + payload[2:6])
            return
        if mtype == MSG_WINDOW_ACK and len(payload) >= 4:
            return
        if mtype in (sim_media.MSG_AUDIO, sim_media.MSG_VIDEO):
            arrivals = self.server.arrivals
            if arrivals is not None and mtype == sim_media.MSG_AUDIO:
                arrivals.write("%d %d %.6f %d %d\n" % (self.id, sid, time.monotonic(), ts, len(payload)))
            self.media.on_media(mtype, sid, ts, payload)
            return
        if mtype != MSG_AMF0_COMMAND:
            return
        try:
            values = amf0.decode_all(payload)
        except amf0.DecodeError as error:
            self.server.log.write(event="bad-command", session=self.id, error=str(error))
            return
        if not values or not isinstance(values[0], str):
            return
        name, tid = values[0], values[1] if len(values) > 1 else 0
        args = values[3:]
        if name == "connect":
            await self.on_connect(tid, values[2] if len(values) > 2 else {}, args)
        elif name in ("MGCallLegServiceMessage", "MGControlServiceMessage"):
            strings = args[0] if args and isinstance(args[0], list) else None
            self.server.log.write(event="array", session=self.id, app=self.app, name=name,
                                  strings=amf0.jsonable(strings), ts=ts)
            if strings is not None:
                self.react(strings)
        elif name == "createStream":
            self.command("_result", tid, None, float(self.media.new_stream()))
        elif name in sim_media.COMMANDS:
            self.media.on_command(name, sid, args)
        elif name in ("_result", "_error"):
            self.server.log.write(event="reply", session=self.id, app=self.app, name=name,
                                  values=amf0.jsonable(values[1:]))
        else:
            self.server.log.write(event="call", session=self.id, app=self.app, name=name,
                                  args=amf0.jsonable(args))

    def react(self, strings):
        for rule in self.server.app_cues(self.app).get("on_array", []):
            match = rule.get("match", {})
            if all(int(i) < len(strings) and strings[int(i)] == text for i, text in match.items()):
                asyncio.ensure_future(self.play([fill(a, strings) for a in rule.get("actions", [])]))

    async def on_connect(self, tid, obj, args):
        self.app = obj.get("app", "") if isinstance(obj, dict) else ""
        self.flashver = obj.get("flashVer", "") if isinstance(obj, dict) else ""
        cue = self.server.app_cues(self.app)
        count = self.server.connects.get(self.app, 0) + 1
        self.server.connects[self.app] = count
        accept = count > cue.get("reject_first", 0)
        self.server.log.write(event="connect", session=self.id, app=self.app, object=amf0.jsonable(obj),
                              args=amf0.jsonable(args), accepted=accept, attempt=count)
        if not accept:
            self.command("_error", tid, None, {"level": "error", "code": "NetConnection.Connect.Rejected",
                                               "description": "Rejected on cue"})
            try:
                await self.writer.drain()
            except ConnectionError:
                pass  # the client may hang up first; the close is still ours
            self.finish("server")
            return
        self.send(2, MSG_WINDOW_ACK, struct.pack(">I", self.window))
        self.send(2, MSG_PEER_BANDWIDTH, struct.pack(">IB", self.window, 2))
        self.send(2, MSG_SET_CHUNK_SIZE, struct.pack(">I", 4096))
        self.out.chunk_size = 4096
        self.command("_result", tid, {"fmsVer": "SIM/1,0", "capabilities": 31.0},
                     {"level": "status", "code": "NetConnection.Connect.Success",
                      "description": "Connection succeeded.", "objectEncoding": 0.0})
        self.server.sessions.append(self)
        asyncio.ensure_future(self.play(cue.get("on_connect", [])))

    async def play(self, actions):
        for action in actions:
            if action.get("delay"):
                await asyncio.sleep(action["delay"])
            if self.closed:
                return
            self.act(action)
            try:
                await self.writer.drain()
            except ConnectionError:
                return

    def act(self, action):
        method = action.get("method", "MGLegServiceMessage")
        if "call" in action:
            self.command(action["call"], 0, None, *action.get("args", []))
        elif "send_array" in action:
            self.raw_command(method, amf0.encode(list(action["send_array"])))
        elif action.get("hostile"):
            for label, frame in hostile_frames():
                self.raw_command(method, frame)
            self.raw_command(method, amf0.encode(["0", "sim", "4", "", "2", "7", "9", "hostile-done"]))
        elif action.get("close"):
            self.finish("server")
        self.server.log.write(event="action", session=self.id, app=self.app, action=action)


def fill(value, strings):
    """The value with "{N}" in its texts replaced by strings[N]."""
    if isinstance(value, str):
        return re.sub(r"\{(\d+)\}", lambda m: strings[int(m.group(1))] if int(m.group(1)) < len(strings)
                      else m.group(0), value)
    if isinstance(value, list):
        return [fill(v, strings) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, strings) for k, v in value.items()}
    return value


class Server:
    def __init__(self, scenario, log, pcap_dir, timestamp_base):
        self.scenario, self.log, self.pcap_dir = scenario, log, pcap_dir
        self.timestamp_base = timestamp_base
        self.sessions, self.connects = [], {}
        self.port = 0
        self.reuse_port = False
        self.media_sent = 0
        self.media_late = 0
        self.arrivals = None

    def app_cues(self, app):
        apps = self.scenario.get("apps", {})
        return apps.get(app, self.scenario.get("default", {}))

    async def serve(self, port):
        server = await asyncio.start_server(
            lambda r, w: asyncio.ensure_future(Session(self, r, w).run()), "127.0.0.1", port,
            reuse_port=self.reuse_port or None)
        self.port = server.sockets[0].getsockname()[1]
        if getattr(self, "media_dir", None):
            asyncio.ensure_future(self.report_pace())
        silent = await asyncio.start_server(self.silent, "127.0.0.1", 0)
        print(json.dumps({"port": self.port, "silent_port": silent.sockets[0].getsockname()[1]}), flush=True)
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                order = json.loads(line)
            except ValueError:
                continue
            if "mark" in order:
                # Logged once every event before it is: tests wait on it.
                self.log.write(event="mark", mark=order["mark"])
                continue
            for session in list(self.sessions):
                if session.app != order.get("app"):
                    continue
                if "session" in order and order["session"] != session.id:
                    continue
                if "flashver" in order and order["flashver"] != session.flashver:
                    continue
                asyncio.ensure_future(session.play(order.get("actions", [])))
        for session in list(self.sessions):
            session.finish("server")

    async def report_pace(self):
        while True:
            await asyncio.sleep(1.0)
            self.log.write(event="pace", sent=self.media_sent, late=self.media_late)

    async def silent(self, reader, writer):
        self.log.write(event="silent-connect")
        try:
            while await reader.read(65536):
                pass
        except ConnectionError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", help="scenario JSON file")
    parser.add_argument("--log", help="JSON-lines log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--pcap", help="directory for one capture per session")
    parser.add_argument("--media", help="directory of the FLV files streams play and record")
    parser.add_argument("--no-record", action="store_true", help="do not record published streams")
    parser.add_argument("--reuse-port", action="store_true", help="share the port with other simulators")
    parser.add_argument("--arrivals", help="file noting each audio message published as it arrives")
    parser.add_argument("--timestamp-base", type=int, default=0,
                        help="first timestamp of the server's messages (0xFFFFFF and more: extended)")
    options = parser.parse_args()
    scenario = {}
    if options.scenario:
        with open(options.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    server = Server(scenario, Log(options.log), options.pcap, options.timestamp_base)
    server.media_dir = options.media
    server.record = not options.no_record
    server.reuse_port = options.reuse_port
    if options.arrivals:
        server.arrivals = open(options.arrivals, "w", buffering=1)
    asyncio.run(server.serve(options.port))


if __name__ == "__main__":
    main()
