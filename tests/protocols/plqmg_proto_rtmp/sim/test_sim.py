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
