#!/usr/bin/env python3
"""Probe devices beside the load of bench/gb28181.sh: each registers with a digest and keeps alive,
round after round, timing every answer of the gateway with the monotonic clock (microseconds; sipp
counts whole milliseconds). Prints p50, p99 and max of each kind of answer.

usage: gb_probe.py SIP_PORT DEVICES SECONDS [PERIOD_MS]
PROBE_UNTIL=<file> also ends the rounds once that file exists; PROBE_WAIT=<seconds> (2) is how long
an answer is waited for before it counts as lost; PROBE_REGISTER_ONCE=1 registers in the first round
only, so that the rounds after it time keep-alives alone.
"""
import hashlib
import os
import re
import socket
import sys
import time

sip_port, devices, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
period = (int(sys.argv[4]) if len(sys.argv) > 4 else 200) / 1000
gateway = ("127.0.0.1", sip_port)
until = os.environ.get("PROBE_UNTIL")
wait = float(os.environ.get("PROBE_WAIT", "2"))
register_once = os.environ.get("PROBE_REGISTER_ONCE") == "1"
server, domain, password = "34020000002000000001", "3402000000", "12345678"


def request(method, device, port, call_id, cseq, extra="", body=""):
    to = server if method == "MESSAGE" else device
    return (f"{method} sip:{server}@{domain} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{port};rport;branch=z9hG4bK{call_id}x{cseq}\r\n"
            f"From: <sip:{device}@{domain}>;tag={call_id}\r\n"
            f"To: <sip:{to}@{domain}>\r\n"
            f"Call-ID: {call_id}\r\n"
            f"CSeq: {cseq} {method}\r\n"
            f"Contact: <sip:{device}@127.0.0.1:{port}>\r\n"
            f"{extra}"
            f"Max-Forwards: 70\r\n"
            + ("Expires: 3600\r\n" if method == "REGISTER" else "Content-Type: Application/MANSCDP+xml\r\n")
            + f"Content-Length: {len(body.encode())}\r\n\r\n{body}").encode()


def ask(sock, data, cseq):
    """Sends and waits for the final answer of this CSeq; (status, text, ms) or None after `wait` s."""
    t0 = time.monotonic()
    sock.sendto(data, gateway)
    while (left := t0 + wait - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            reply = sock.recv(65536)
        except socket.timeout:
            break
        took = (time.monotonic() - t0) * 1000
        text = reply.decode(errors="replace")
        if not text.startswith("SIP/2.0 "):
            continue  # a request of the gateway's own (a catalog query): not what is timed
        status = int(text.split(" ", 2)[1])
        if status >= 200 and re.search(rf"^CSeq:\s*{cseq}\s", text, re.M | re.I):
            return status, text, took
    return None


def authorization(device, challenge):
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)
    uri = f"sip:{server}@{domain}"
    ha1 = hashlib.md5(f"{device}:{realm}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"REGISTER:{uri}".encode()).hexdigest()
    response = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
    return (f'Authorization: Digest username="{device}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'response="{response}", algorithm=MD5\r\n')


socks = []
for d in range(devices):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append((f"3402000000132{9000000 + d:07}", s))

times = {"REGISTER -> 401": [], "REGISTER -> 200": [], "keep-alive -> 200": []}
lost = 0
end = time.monotonic() + seconds
n = 0
registered = set()
while time.monotonic() < end and not (until and os.path.exists(until)):
    started = time.monotonic()
    for device, s in socks:
        port = s.getsockname()[1]
        n += 1
        cid = f"probe{n}"
        if not (register_once and device in registered):
            challenge = ask(s, request("REGISTER", device, port, cid, 1), 1)
            if not challenge or challenge[0] != 401:
                lost += 1
                continue
            times["REGISTER -> 401"].append(challenge[2])
            m = re.search(r"^WWW-Authenticate:(.*)$", challenge[1], re.M | re.I)
            ok = ask(s, request("REGISTER", device, port, cid, 2, authorization(device, m.group(1))), 2)
            if not ok or ok[0] != 200:
                lost += 1
                continue
            times["REGISTER -> 200"].append(ok[2])
            registered.add(device)
        body = (f'<?xml version="1.0" encoding="GB2312"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>{n}</SN>\n'
                f"<DeviceID>{device}</DeviceID>\n<Status>OK</Status>\n</Notify>")
        alive = ask(s, request("MESSAGE", device, port, cid + "k", 3, body=body), 3)
        if not alive or alive[0] != 200:
            lost += 1
            continue
        times["keep-alive -> 200"].append(alive[2])
    time.sleep(max(0.0, started + period - time.monotonic()))

for name, v in times.items():
    v.sort()
    if not v:
        print(f"  probe {name:<18} no answers")
        continue
    p = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    print(f"  probe {name:<18} n={len(v):<5} p50={p(0.5):.3f} ms  p99={p(0.99):.3f} ms  max={v[-1]:.3f} ms")
print(f"  probe exchanges without their answer: {lost}")
