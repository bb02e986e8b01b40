#!/usr/bin/env python3
"""The superior platform invites COUNT channels of the cascade, acknowledges every answer and
never sends BYE; prints the gateway's resident memory before, right after, and WAIT_S later.

usage: gb_invites.py SUPERIOR_PORT CASCADE_PORT GATEWAY_PID COUNT WAIT_S
"""
import select
import socket
import sys
import time

super_port, cascade_port, pid, count, wait_s = (int(a) for a in sys.argv[1:6])
cascade = ("127.0.0.1", cascade_port)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
sock.bind(("127.0.0.1", super_port))
BATCH = 50


def rss_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def header(data, name):
    for line in data.split(b"\r\n"):
        if line.lower().startswith(name.lower() + b":"):
            return line.split(b":", 1)[1].strip().decode()
    return None


def invite(n):
    sdp = ("v=0\r\no=34020000002000000002 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0200000001\r\n")
    return (f"INVITE sip:34020000001310000007@3402000000 SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{super_port};rport;branch=z9hG4bKinv{n}\r\n"
            f"From: <sip:34020000002000000002@3402000000>;tag=up{n}\r\n"
            f"To: <sip:34020000001310000007@3402000000>\r\n"
            f"Call-ID: bench-invite-{n}\r\nCSeq: 1 INVITE\r\n"
            f"Contact: <sip:34020000002000000002@127.0.0.1:{super_port}>\r\n"
            f"Content-Type: APPLICATION/SDP\r\nMax-Forwards: 70\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}").encode()


def ack(n, to):
    return (f"ACK sip:34020000001310000007@3402000000 SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{super_port};rport;branch=z9hG4bKack{n}\r\n"
            f"From: <sip:34020000002000000002@3402000000>;tag=up{n}\r\nTo: {to}\r\n"
            f"Call-ID: bench-invite-{n}\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n").encode()


byes = 0


def take(wanted, until):
    """Reads datagrams until every Call-ID of `wanted` has had its 200 acknowledged, or `until`;
    INVITEs unanswered for 1 s are sent again."""
    global byes
    resend = time.monotonic() + 1
    while wanted and time.monotonic() < until:
        if time.monotonic() >= resend:  # as a UA retransmits an INVITE still unanswered
            for n in wanted.values():
                if n >= 0:
                    sock.sendto(invite(n), cascade)
            resend = time.monotonic() + 1
        r, _, _ = select.select([sock], [], [], 0.1)
        if not r:
            continue
        data = sock.recv(65536)
        cid = header(data, b"Call-ID")
        if data.startswith(b"BYE "):
            byes += 1
        elif data.startswith(b"SIP/2.0 200") and b"INVITE" in (header(data, b"CSeq") or "").encode() and cid in wanted:
            sock.sendto(ack(wanted.pop(cid), header(data, b"To")), cascade)


time.sleep(1)
before = rss_mb()
t0 = time.monotonic()
wanted = {}
for first in range(0, count, BATCH):
    for n in range(first, min(count, first + BATCH)):
        wanted[f"bench-invite-{n}"] = n
        sock.sendto(invite(n), cascade)
    take(wanted, time.monotonic() + 0.025)
take(wanted, time.monotonic() + 30)
answered = count - len(wanted)
took = time.monotonic() - t0
after = rss_mb()
end = time.monotonic() + wait_s
while time.monotonic() < end:
    take({"none": -1}, end)
later = rss_mb()
print(f"invites: {count} INVITE + ACK without BYE from the superior in {took:.1f} s ({answered} answered)")
print(f"  gateway resident memory: {before:.1f} MB before, {after:.1f} MB after, {later:.1f} MB {wait_s} s later;"
      f" BYEs from the gateway: {byes}")
