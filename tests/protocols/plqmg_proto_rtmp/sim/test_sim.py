#!/usr/bin/env python3
"""Checks of the media-server simulator: its codec against hand-written
vectors and its registry against rtmpdump (-z: -V leaves out unnamed
properties)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import amf0  # noqa: E402
import rtmp_sim  # noqa: E402
import sim_media  # noqa: E402


def hx(text):
    return bytes.fromhex(text.replace(" ", ""))


class Amf0Vectors(unittest.TestCase):
    def test_encode(self):
        self.assertEqual(amf0.encode("ab"), hx("02 0002 6162"))
        self.assertEqual(amf0.encode(1.0), hx("00 3FF0000000000000"))
        self.assertEqual(amf0.encode(True), hx("01 01"))
        self.assertEqual(amf0.encode(None), hx("05"))
        self.assertEqual(amf0.encode(["a", "b"]), hx("0A 00000002 020001 61 020001 62"))
        self.assertEqual(amf0.encode({"k": "v"}), hx("03 0001 6B 020001 76 000009"))
        self.assertEqual(amf0.encode(amf0.EcmaArray({"0": "a"})), hx("08 00000001 0001 30 020001 61 000009"))

    def test_decode(self):
        self.assertEqual(amf0.decode_all(hx("02 0002 6162 00 4000000000000000 05")), ["ab", 2.0, None])
        self.assertEqual(amf0.decode_all(hx("03 0001 6B 0A 00000001 020001 76 000009")), [{"k": ["v"]}])
        for bad in ("02 0005 61", "0A FFFFFFFF 05", "03 0001 6B"):
            with self.assertRaises(amf0.DecodeError):
                amf0.decode_all(hx(bad))


class ChunkVectors(unittest.TestCase):
    def test_writer_header_types_and_extended_timestamps(self):
        w = rtmp_sim.ChunkWriter()
        self.assertEqual(w.message(3, 20, 0, 0, b"ab"), hx("03 000000 000002 14 00000000 6162"))
        self.assertEqual(w.message(3, 20, 0, 10, b"abc"), hx("43 00000A 000003 14 616263"))
        self.assertEqual(w.message(3, 20, 0, 30, b"xyz"), hx("83 000014 78797A"))
        self.assertEqual(w.message(3, 20, 0, 50, b"xyz"), hx("C3 78797A"))
        w = rtmp_sim.ChunkWriter()
        self.assertEqual(w.message(4, 8, 1, 0x1000000, b"\x01" * 130),
                         hx("04 FFFFFF 000082 08 01000000 01000000") + b"\x01" * 128 +
                         hx("C4 01000000") + b"\x01" * 2)

    def test_reader_follows_all_header_types(self):
        r = rtmp_sim.ChunkStream()
        data = (hx("03 000064 000002 14 00000000 6162") + hx("43 00000A 000001 14 63") + hx("83 000005 64") +
                hx("C3 65") + hx("04 FFFFFF 000082 08 01000000 01000002") + b"\x07" * 128 + hx("C4 01000002 0707"))
        messages = []
        for i in range(0, len(data), 7):  # fed in pieces
            messages += r.feed(data[i:i + 7])
        self.assertEqual([(m[0], m[2], m[3]) for m in messages],
                         [(20, 100, b"ab"), (20, 110, b"c"), (20, 115, b"d"), (20, 120, b"e"),
                          (8, 0x1000002, b"\x07" * 130)])

    def test_reader_takes_set_chunk_size(self):
        r = rtmp_sim.ChunkStream()
        r.feed(hx("02 000000 000004 01 00000000 00001000"))
        self.assertEqual(r.chunk_size, 4096)


class PlayedG711(unittest.TestCase):
    """G.711 of a file goes out as 20 ms messages of 160 bytes, whatever the
    size of the file's tags, with no audio left out between tags."""

    @staticmethod
    def tags(first, sizes, starts):
        # Audio tags of running bytes: (type 8, time, 0x70 or 0x80 + bytes).
        out = []
        n = 0
        for size, (ts, law) in zip(sizes, starts):
            out.append((8, ts, bytes([law]) + bytes((first + n + i) & 0xFF for i in range(size))))
            n += size
        return out

    def test_messages_across_tags(self):
        cases = [
            # ffmpeg's tags: 1024 samples every 128 ms; 8 tags, 8192 bytes.
            ("ffmpeg tags", [1024] * 8, [(128 * i, 0x70) for i in range(8)], 51, [(0, 51)]),
            ("whole frames", [160] * 4, [(20 * i, 0x80) for i in range(4)], 4, [(0, 4)]),
            ("tags of 100", [100] * 8, [(int(12.5 * i), 0x70) for i in range(8)], 5, [(0, 5)]),
            # A jump of a second: the 64 bytes held over are dropped.
            ("gap", [1024, 1024], [(0, 0x70), (1128, 0x70)], 12, [(0, 6), (1128, 6)]),
            ("law change", [1024, 1024], [(0, 0x70), (128, 0x80)], 12, [(0, 6), (128, 6)]),
        ]
        for name, sizes, starts, count, runs in cases:
            with self.subTest(name):
                messages = sim_media.server_messages(self.tags(0, sizes, starts))
                self.assertEqual(len(messages), count)
                self.assertTrue(all(m[0] == 8 and len(m[2]) == 161 for m in messages))
                at = 0
                for start, frames in runs:
                    run = messages[at:at + frames]
                    self.assertEqual([m[1] for m in run], [start + 20 * k for k in range(frames)])
                    at += frames
                if len(runs) == 1:
                    # The bytes go out in order, none left out.
                    payload = b"".join(m[2][1:] for m in messages)
                    self.assertEqual(payload, bytes(i & 0xFF for i in range(len(payload))))
                    self.assertEqual(len(payload), 160 * count)
                    self.assertGreater(len(payload), sum(sizes) - 160)


@unittest.skipUnless(shutil.which("rtmpdump"), "rtmpdump is not installed")
class ArrayRules(unittest.TestCase):
    def test_fill_takes_the_arrays_strings_by_position(self):
        strings = ["0", "uuid-1", "1"]
        action = {"delay": 0.1, "send_array": ["0", "sim", "{1}", "x{2}y", "{9}"]}
        self.assertEqual(rtmp_sim.fill(action, strings),
                         {"delay": 0.1, "send_array": ["0", "sim", "uuid-1", "x1y", "{9}"]})


class AgainstRtmpdump(unittest.TestCase):
    def test_rtmpdump_sees_connect_result_and_on_request(self):
        tmp = tempfile.mkdtemp(prefix="kvr-sim-")
        try:
            scenario = os.path.join(tmp, "scenario.json")
            with open(scenario, "w") as f:
                json.dump({"apps": {"registry/LegReg": {"on_connect": [
                    {"delay": 0.1, "call": "onRequest", "args": ["SvcName", "rtmp://x/A/B"]}]}}}, f)
            log = os.path.join(tmp, "log.jsonl")
            sim = subprocess.Popen([sys.executable, os.path.join(HERE, "rtmp_sim.py"), "--scenario", scenario,
                                    "--log", log], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                port = json.loads(sim.stdout.readline())["port"]
                url = "rtmp://127.0.0.1:%d/registry/LegReg" % port
                dump = subprocess.run(["rtmpdump", "-z", "-m", "3", "-o", os.path.join(tmp, "out.flv"), "-r", url,
                                       "-a", "registry/LegReg", "-t", url, "-y", "none"],
                                      capture_output=True, text=True, timeout=30)
                text = dump.stderr
                self.assertIn("NetConnection.Connect.Success", text)
                self.assertIn("<onRequest>", text)
                # -z dumps every AMF0 property of the call, -V only some.
                self.assertIn("STRING:\tonRequest>", text)
                self.assertIn("STRING:\tSvcName>", text)
                self.assertIn("STRING:\trtmp://x/A/B>", text)
            finally:
                sim.stdin.close()
                sim.wait(timeout=10)
            events = [json.loads(line) for line in open(log)]
            connects = [e for e in events if e["event"] == "connect"]
            self.assertEqual(len(connects), 1)
            self.assertEqual(connects[0]["object"]["app"], "registry/LegReg")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
