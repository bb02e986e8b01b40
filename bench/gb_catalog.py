#!/usr/bin/env python3
"""One device sends a large catalog (twice, in many MESSAGEs, each waiting for its 200 as a device
does) while other devices keep alive; prints how long the others waited for their answers.

usage: gb_catalog.py SIP_PORT REST_PORT CHANNELS PER_PART DEVICES
"""
import json
import random
import select
import socket
import sys
import threading
import time
import urllib.request

import gb_device
from gb_device import call_id_of, catalog_body, message

sip_port, rest_port, channels, per_part, devices = (int(a) for a in sys.argv[1:6])
gateway = ("127.0.0.1", sip_port)
big = "34020000001320000001"


def keep_alive_body(device, sn):
    return (f'<?xml version="1.0" encoding="GB2312"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>{sn}</SN>\n'
            f"<DeviceID>{device}</DeviceID>\n<Status>OK</Status>\n</Notify>")


def catalog_part(sn, first, count):
    return catalog_body(big, sn, channels, [(f"340200000013{first + i + 1:08}", first + i + 1) for i in range(count)])


# The other devices: one socket each, a keep-alive every 100 ms, answers timed by Call-ID.
stop = threading.Event()
sent, rtts, when = {}, [], []
socks = []
for d in range(devices):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append((s, f"3402000000132{d + 2:07}"))


def keep_alives():
    seq = 0
    next_round = time.monotonic()
    end = None
    while end is None or time.monotonic() < end:
        if end is None and stop.is_set():
            end = time.monotonic() + 1  # the answers still on their way
        now = time.monotonic()
        if end is None and now >= next_round:
            seq += 1
            for s, dev in socks:
                cid = f"ka{dev}n{seq}"
                sent[cid] = time.monotonic()
                s.sendto(message(dev, cid, seq, keep_alive_body(dev, seq)), gateway)
            next_round += 0.1
        ready, _, _ = select.select([s for s, _ in socks], [], [], min(0.1, max(0.0, next_round - time.monotonic())))
        for s in ready:
            data = s.recv(65536)
            cid = call_id_of(data)
            if data.startswith(b"SIP/2.0 200") and cid in sent:
                t = sent.pop(cid)
                rtts.append((time.monotonic() - t) * 1000)
                when.append((rtts[-1], t))


worker = threading.Thread(target=keep_alives)
worker.start()
time.sleep(1)

dev = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dev.bind(("127.0.0.1", 0))


def ask(data, cid):
    return gb_device.ask(dev, gateway, data, cid)


parts = (channels + per_part - 1) // per_part
slowest, lost = 0.0, 0
t_start = time.monotonic()
rounds = []
for sn in (1, 2):
    t0 = time.monotonic()
    for p in range(parts):
        first = p * per_part
        cid = f"cat{sn}p{p}{random.randrange(1 << 30)}"
        took = ask(message(big, cid, p + 1, catalog_part(sn, first, min(per_part, channels - first))), cid)
        if took is None:
            lost += 1
        else:
            slowest = max(slowest, took)
    rounds.append(time.monotonic() - t0)

# The merge of the second catalog follows its last part: keep measuring while it runs, then ask
# the REST server for the list once and measure on.
time.sleep(5)
t_rest = time.monotonic()
count = -1
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{rest_port}/v1/gb28181/devices/{big}/channels", timeout=120) as r:
        count = len(json.loads(r.read()).get("list", []))
except Exception as e:
    print(f"  the REST list failed: {e}")
rest_took = time.monotonic() - t_rest
time.sleep(3)
stop.set()
worker.join()
for s, _ in socks:
    s.close()

v = sorted(rtts)
pct = lambda q: v[min(len(v) - 1, int(q * len(v)))] if v else float("nan")
print(f"catalog: {channels} channels in {parts} MESSAGEs of {per_part}, sent twice: "
      f"{rounds[0]:.1f} s and {rounds[1]:.1f} s; slowest 200 to a part {slowest:.1f} ms, parts unanswered {lost}")
print(f"  channels the REST list gives after the second: {count} (answered in {rest_took:.2f} s)")
print(f"  keep-alives of {devices} other devices (every 100 ms each): answered {len(v)}, unanswered {len(sent)}")
marks = [t_start, t_start + rounds[0], t_start + sum(rounds), t_rest]
phases = ["before the catalogs", "first catalog", "second catalog", "merge", "REST list"]
phase = lambda t: phases[sum(t >= m for m in marks)]
for name in phases:
    w = sorted(ms for ms, t in when if phase(t) == name)
    if w:
        print(f"  {name:<20} n={len(w):<5} p50={w[len(w) // 2]:.2f} ms  p99={w[min(len(w) - 1, int(0.99 * len(w)))]:.2f} ms"
              f"  max={w[-1]:.1f} ms")
print(f"  answer time p50={pct(0.5):.2f} ms  p99={pct(0.99):.2f} ms  max={v[-1] if v else float('nan'):.1f} ms")
if "-v" in sys.argv:
    for ms, t in sorted(when, reverse=True)[:8]:
        print(f"    {ms:.1f} ms sent at {t - t_start:+.3f} s ({phase(t)}); rounds end at {rounds[0]:.3f} s and {sum(rounds):.3f} s")
