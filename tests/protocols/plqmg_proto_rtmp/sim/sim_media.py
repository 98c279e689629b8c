"""Net streams of the media-server simulator.

createStream hands out stream ids 1, 2, ...; "publish" answers
NetStream.Publish.Start and records the stream's audio and video messages
into <media dir>/<name>.flv ("/" in names becomes "_"); "play" answers
NetStream.Play.Start and, when <media dir>/<name>.flv exists, streams its
tags in real time. G.711 audio of the file goes out as the media server
applications send it: 20 ms messages of 160 bytes behind the header byte
0x70 (A-law) or 0x80 (mu-law). "closeStream" and "deleteStream" end the
stream; the recording is complete once the session or stream closed.
"""
import asyncio
import os
import struct
import time

import amf0

MSG_AUDIO = 8
MSG_VIDEO = 9
MSG_AMF0_COMMAND = 20
COMMANDS = ("publish", "play", "closeStream", "deleteStream")


def flv_tags(path):
    """(type, timestamp, data) of every tag of an FLV file."""
    with open(path, "rb") as f:
        s = f.read()
    pos = struct.unpack(">I", s[5:9])[0] + 4 if len(s) >= 9 else len(s)
    tags = []
    while pos + 11 <= len(s):
        kind = s[pos]
        length = int.from_bytes(s[pos + 1:pos + 4], "big")
        ts = int.from_bytes(s[pos + 4:pos + 7], "big") | (s[pos + 7] << 24)
        data = s[pos + 11:pos + 11 + length]
        if len(data) < length:
            break
        tags.append((kind, ts, data))
        pos += 11 + length + 4
    return tags


def server_messages(tags):
    """The file's tags as the simulator sends them: (type, ms, payload).

    G.711 is cut into 160-byte messages across the tags: a file's tags need
    not hold whole 20 ms frames (ffmpeg writes 1024 samples a tag), so what
    is left of one tag starts the next one's first message, and the
    messages follow each other every 20 ms. A gap in the tags' times or a
    change of law starts afresh (the bytes left over, less than a frame,
    are dropped)."""
    out = []
    pending = b""
    pending_ts = 0
    pending_header = None
    for kind, ts, data in tags:
        if kind == MSG_AUDIO and data and (data[0] >> 4) in (7, 8):
            header = 0x70 if (data[0] >> 4) == 7 else 0x80
            # Where the bytes held over would have ended: this tag goes on
            # from there unless it jumps by a frame or more.
            follows = pending_ts + len(pending) // 8
            if header != pending_header or not pending or abs(ts - follows) >= 20:
                pending = b""
                pending_ts = ts
                pending_header = header
            pending += data[1:]
            used = 0
            while len(pending) - used >= 160:
                out.append((MSG_AUDIO, pending_ts + used // 8, bytes([header]) + pending[used:used + 160]))
                used += 160
            pending = pending[used:]
            pending_ts += used // 8
        elif kind in (MSG_AUDIO, MSG_VIDEO):
            out.append((kind, ts, data))
    out.sort(key=lambda m: m[1])
    return out


class Recording:
    def __init__(self, path):
        self.file = open(path, "wb")
        self.file.write(b"FLV\x01\x05\x00\x00\x00\x09" + b"\x00\x00\x00\x00")
        self.base = None

    def add(self, kind, ts, payload):
        if self.file is None:
            return
        if self.base is None:
            self.base = ts
        rel = (ts - self.base) & 0xFFFFFFFF
        if rel > 0x7FFFFFFF:
            rel = 0
        head = bytes([kind]) + len(payload).to_bytes(3, "big") + (rel & 0xFFFFFF).to_bytes(3, "big")
        head += bytes([(rel >> 24) & 0x7F]) + b"\x00\x00\x00"
        self.file.write(head + payload + struct.pack(">I", 11 + len(payload)))
        self.file.flush()

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None


class SessionMedia:
    def __init__(self, session):
        self.session = session
        self.next_id = 0
        self.records = {}
        self.plays = {}

    def directory(self):
        return getattr(self.session.server, "media_dir", None)

    def new_stream(self):
        self.next_id += 1
        return self.next_id

    def status(self, sid, code):
        info = {"level": "status", "code": code, "description": code}
        self.session.send(5, MSG_AMF0_COMMAND, amf0.encode("onStatus") + amf0.encode(0.0) + amf0.encode(None) +
                          amf0.encode(info), sid)

    def path(self, name):
        return os.path.join(self.directory(), name.replace("/", "_") + ".flv")

    def on_command(self, name, sid, args):
        log = self.session.server.log
        if name == "publish" and args and isinstance(args[0], str):
            if self.directory() and getattr(self.session.server, "record", True):
                self.stop(sid)
                self.records[sid] = Recording(self.path(args[0]))
            self.status(sid, "NetStream.Publish.Start")
            log.write(event="publish", session=self.session.id, stream=sid, name=args[0])
        elif name == "play" and args and isinstance(args[0], str):
            self.status(sid, "NetStream.Play.Reset")
            self.status(sid, "NetStream.Play.Start")
            source = self.path(args[0]) if self.directory() else None
            log.write(event="play", session=self.session.id, stream=sid, name=args[0],
                      found=bool(source and os.path.exists(source)))
            if source and os.path.exists(source):
                self.plays[sid] = asyncio.ensure_future(self.stream(sid, server_messages(flv_tags(source))))
        elif name == "closeStream":
            self.stop(sid)
            log.write(event="close-stream", session=self.session.id, stream=sid)
        elif name == "deleteStream" and args and isinstance(args[0], float):
            self.stop(int(args[0]))
            log.write(event="delete-stream", session=self.session.id, stream=int(args[0]))

    def on_media(self, kind, sid, ts, payload):
        record = self.records.get(sid)
        if record is not None:
            record.add(kind, ts, payload)

    async def stream(self, sid, messages):
        start = time.monotonic()
        for kind, ts, payload in messages:
            wait = start + ts / 1000.0 - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            server = self.session.server
            server.media_sent += 1
            if wait < -0.005:
                server.media_late += 1
            if self.session.closed or sid not in self.plays:
                return
            self.session.send(6 if kind == MSG_AUDIO else 7, kind, payload, sid)
            try:
                await self.session.writer.drain()
            except ConnectionError:
                return
        self.session.server.log.write(event="play-done", session=self.session.id, stream=sid)

    def stop(self, sid):
        record = self.records.pop(sid, None)
        if record is not None:
            record.close()
        task = self.plays.pop(sid, None)
        if task is not None:
            task.cancel()

    def close(self):
        for sid in list(self.records) + list(self.plays):
            self.stop(sid)
