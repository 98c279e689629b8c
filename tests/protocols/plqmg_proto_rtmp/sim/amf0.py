"""AMF0 values for the media-server simulator (standard library only)."""
import struct


class Undefined:
    def __repr__(self):
        return "undefined"


UNDEFINED = Undefined()


class EcmaArray(dict):
    """An AMF0 ECMA array: a dict that encodes with marker 8."""


def encode(value):
    if value is None:
        return b"\x05"
    if value is UNDEFINED:
        return b"\x06"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        data = value.encode("utf-8")
        if len(data) > 0xFFFF:
            return b"\x0c" + struct.pack(">I", len(data)) + data
        return b"\x02" + struct.pack(">H", len(data)) + data
    if isinstance(value, EcmaArray):
        return b"\x08" + struct.pack(">I", len(value)) + _pairs(value)
    if isinstance(value, dict):
        return b"\x03" + _pairs(value)
    if isinstance(value, (list, tuple)):
        return b"\x0a" + struct.pack(">I", len(value)) + b"".join(encode(v) for v in value)
    raise TypeError("no AMF0 form for %r" % (value,))


def _pairs(mapping):
    out = b""
    for key, val in mapping.items():
        name = str(key).encode("utf-8")
        out += struct.pack(">H", len(name)) + name + encode(val)
    return out + b"\x00\x00\x09"


class DecodeError(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if self.left() < n:
            raise DecodeError("truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def value(self, depth=0):
        if depth > 64:
            raise DecodeError("too deep")
        marker = self.take(1)[0]
        if marker == 0:
            return struct.unpack(">d", self.take(8))[0]
        if marker == 1:
            return self.take(1)[0] != 0
        if marker == 2:
            n = struct.unpack(">H", self.take(2))[0]
            return self.take(n).decode("utf-8", "replace")
        if marker == 12:
            n = struct.unpack(">I", self.take(4))[0]
            return self.take(n).decode("utf-8", "replace")
        if marker == 3:
            return self._pairs(dict(), depth)
        if marker == 5:
            return None
        if marker == 6:
            return UNDEFINED
        if marker == 8:
            self.take(4)
            return self._pairs(EcmaArray(), depth)
        if marker == 10:
            n = struct.unpack(">I", self.take(4))[0]
            if n > self.left():
                raise DecodeError("over-counted")
            return [self.value(depth + 1) for _ in range(n)]
        if marker == 11:
            ms = struct.unpack(">d", self.take(8))[0]
            self.take(2)
            return {"date": ms}
        raise DecodeError("marker %d" % marker)

    def _pairs(self, out, depth):
        while True:
            n = struct.unpack(">H", self.take(2))[0]
            name = self.take(n).decode("utf-8", "replace")
            if n == 0 and self.left() >= 1 and self.data[self.pos] == 9:
                self.pos += 1
                return out
            out[name] = self.value(depth + 1)

    def values(self):
        out = []
        while self.left() > 0:
            out.append(self.value())
        return out


def decode_all(data):
    return Reader(data).values()


def jsonable(value):
    if value is UNDEFINED:
        return "undefined"
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    return value
