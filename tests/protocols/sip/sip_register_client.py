#!/usr/bin/env python3
"""A registering SIP client for the registrar tests: challenge, digest with
qop "auth", a retransmission, a replay of the credentials, wrong credentials, and a short binding
whose keep-alive pings are counted. Prints one "name: value" line per step."""
import hashlib
import re
import socket
import sys
import time

gateway_port, user, password, open_user = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
sock.settimeout(5)
local_port = sock.getsockname()[1]
target = ("127.0.0.1", gateway_port)
counter = [0]


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def request(name, expires, auth=""):
    counter[0] += 1
    n = counter[0]
    return ("REGISTER sip:127.0.0.1:%d SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-py%d\r\n"
            "From: <sip:%s@127.0.0.1>;tag=py%d\r\nTo: <sip:%s@127.0.0.1>\r\n"
            "Call-ID: py-%s@127.0.0.1\r\nCSeq: %d REGISTER\r\n"
            "Contact: <sip:%s@127.0.0.1:%d>\r\nExpires: %d\r\n%s"
            "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
            % (gateway_port, local_port, n, name, n, name, name, n, name, local_port, expires, auth)).encode()


def answer(data):
    """The status code and headers of the next response; OPTIONS on the way are answered and counted."""
    while True:
        reply, _ = sock.recvfrom(65536)
        text = reply.decode(errors="replace")
        if text.startswith("OPTIONS "):
            pings[0] += 1
            respond_ok(text)
            continue
        return int(text.split(" ", 2)[1]), text


def respond_ok(text):
    lines = [l for l in text.split("\r\n") if re.match(r"(?i)(via|from|to|call-id|cseq):", l)]
    sock.sendto(("SIP/2.0 200 OK\r\n" + "\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n").encode(), target)


def send(data):
    sock.sendto(data, target)
    return answer(data)


def authorization(name, secret, nonce, nc):
    ha1 = md5("%s:KVR:%s" % (name, secret))
    ha2 = md5("REGISTER:sip:127.0.0.1:%d" % gateway_port)
    response = md5("%s:%s:%08x:c0ffee:auth:%s" % (ha1, nonce, nc, ha2))
    return ('Authorization: Digest username="%s", realm="KVR", nonce="%s", uri="sip:127.0.0.1:%d", '
            'response="%s", algorithm=MD5, qop=auth, nc=%08x, cnonce="c0ffee"\r\n'
            % (name, nonce, gateway_port, response, nc))


def header(text, name):
    m = re.search(r"(?im)^%s:\s*(.*?)\r$" % name, text)
    return m.group(1) if m else ""



def answer_pings(seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            sock.settimeout(max(0.1, end - time.time()))
            reply, _ = sock.recvfrom(65536)
            text = reply.decode(errors="replace")
            if text.startswith("OPTIONS "):
                pings[0] += 1
                respond_ok(text)
        except socket.timeout:
            pass


pings = [0]
code, text = send(request(user, 60))
challenge = header(text, "WWW-Authenticate")
print("challenge: %d" % code)
print("realm: %s" % re.search(r'realm="([^"]*)"', challenge).group(1))
print("qop: %s" % re.search(r'qop="([^"]*)"', challenge).group(1))
nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)

credentials = authorization(user, password, nonce, 1)
accepted = request(user, 60, credentials)
code, text = send(accepted)
print("register: %d" % code)
print("expires: %s" % header(text, "Expires"))
print("contact: %s" % header(text, "Contact"))
# The same bytes again are a retransmission: the transaction answers it
# with the same response. The same credentials in a new request are a
# replay.
code, _ = send(accepted)
print("retransmission: %d" % code)
code, _ = send(request(user, 60, credentials))
print("replay: %d" % code)
code, _ = send(request(user, 60, authorization(user, "wrong-" + password, nonce, 2)))
print("wrong: %d" % code)
code, _ = send(request(open_user, 60))
print("open: %d" % code)

# A binding of 5 s: pinged while it lasts, not after.
code, _ = send(request(user, 5, authorization(user, password, nonce, 3)))
print("short: %d" % code)
answer_pings(4.5)
print("pings while bound: %d" % pings[0])
sys.stdout.flush()

# The binding ends 5 s after it was made; pings sent before that are
# answered, so none of them is sent again.
answer_pings(2.0)
before = pings[0]
answer_pings(3.0)
print("pings after expiry: %d" % (pings[0] - before))
