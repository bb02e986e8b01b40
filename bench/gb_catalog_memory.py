#!/usr/bin/env python3
"""Resident memory of the gateway's channel lists: DEVICES registered devices each send a catalog of
CHANNELS channels (in MESSAGEs of PER_PART items, each waiting for its 200 as a device does), all of
them twice; then every device is deleted through the REST server, which keeps their channels listed.
Prints the gateway's resident memory at each step and the cost per channel held.

usage: gb_catalog_memory.py SIP_PORT REST_PORT PID SIGNAL_LOG CHANNELS DEVICES PER_PART
"""
import json
import random
import socket
import sys
import time
import urllib.request

from gb_device import ask, catalog_body, message

sip_port, rest_port, pid = (int(a) for a in sys.argv[1:4])
signal_log = sys.argv[4]
channels, devices, per_part = (int(a) for a in sys.argv[5:8])
gateway = ("127.0.0.1", sip_port)
ids = [f"3402000000132{d + 1:07}" for d in range(devices)]


def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))


def merges_of(device):
    with open(signal_log, errors="replace") as f:
        return f.read().count(f"update channels success for device {device}")


def send_catalog(d, sn):
    device = ids[d]
    before = merges_of(device)
    for first in range(0, channels, per_part):
        cid = f"mem{sn}d{d}p{first}r{random.randrange(1 << 30)}"
        # Channel ids of 20 digits, one range per device.
        part = [(f"3402000000131{d}{n:06}", n) for n in range(first + 1, min(first + per_part, channels) + 1)]
        body = catalog_body(device, sn, channels, part)
        if ask(sock, gateway, message(device, cid, first // per_part + 1, body), cid, tries=60) is None:
            sys.exit(f"no answer to a catalog part of {device}")
    deadline = time.monotonic() + 120
    while merges_of(device) == before:
        if time.monotonic() > deadline:
            sys.exit(f"the catalog of {device} was not merged")
        time.sleep(0.2)


def settled_rss():
    time.sleep(2)
    return rss_mb()


def rest(method, path):
    req = urllib.request.Request(f"http://127.0.0.1:{rest_port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


base = settled_rss()
print(f"  resident before any catalog:                  {base:8.1f} MB")
after = {}
for sn in (1, 2):
    for d in range(devices):
        send_catalog(d, sn)
        if sn == 1 and d + 1 in (1, devices):
            after[d + 1] = settled_rss()
            print(f"  resident after {d + 1} device(s) x {channels} channels:  {after[d + 1]:8.1f} MB")
again = settled_rss()
print(f"  resident after every catalog came again:      {again:8.1f} MB")
status, body = rest("GET", f"/v1/gb28181/devices/{ids[-1]}/channels")
listed = len(json.loads(body).get("list", [])) if status == 200 else -1
listed_rss = settled_rss()
print(f"  channels the REST list gives for one device:  {listed} (resident afterwards {listed_rss:.1f} MB)")
for device in ids:
    status, _ = rest("DELETE", f"/v1/gb28181/devices/{device}")
    if status != 200:
        print(f"  deleting {device} answered {status}")
gone = settled_rss()
print(f"  resident after deleting every device:         {gone:8.1f} MB")
status, body = rest("GET", f"/v1/gb28181/devices/{ids[-1]}/channels")
kept = len(json.loads(body).get("list", [])) if status == 200 else -1
print(f"  channels still listed for a deleted device:   {kept}")
for n, mb in sorted(after.items()):
    print(f"  per channel held, {n} device(s):                {(mb - base) * 1024 * 1024 / (n * channels):8.0f} bytes")
print(f"  per channel, after the second catalogs:        {(again - base) * 1024 * 1024 / (devices * channels):8.0f} bytes")
print(f"  changed by deleting the devices:              {gone - listed_rss:8.1f} MB of {listed_rss - base:.1f} MB")
