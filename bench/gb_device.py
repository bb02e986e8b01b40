"""What the GB28181 benchmarks' devices send the gateway: MESSAGEs, catalog answers, and the wait
for the gateway's 200."""
import select
import time

SERVER = "34020000002000000001"


def message(device, call_id, cseq, body):
    return (f"MESSAGE sip:{SERVER}@3402000000 SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK{call_id}x{cseq}\r\n"
            f"From: <sip:{device}@3402000000>;tag={call_id}\r\n"
            f"To: <sip:{SERVER}@3402000000>\r\n"
            f"Call-ID: {call_id}\r\n"
            f"CSeq: {cseq} MESSAGE\r\n"
            f"Content-Type: Application/MANSCDP+xml\r\n"
            f"Max-Forwards: 70\r\n"
            f"Content-Length: {len(body.encode())}\r\n\r\n{body}").encode()


def call_id_of(data):
    for line in data.split(b"\r\n"):
        if line.lower().startswith(b"call-id:"):
            return line.split(b":", 1)[1].strip().decode()
    return None


def catalog_body(device, sn, sum_num, channels):
    """One part of the device's catalog: `channels` are (channel id, number in its name) pairs,
    with the fields a camera of an NVR lists."""
    items = "".join(
        f"<Item><DeviceID>{cid}</DeviceID><Name>camera {n}</Name>"
        f"<Manufacturer>m</Manufacturer><Model>x</Model><Owner>o</Owner><CivilCode>340200</CivilCode>"
        f"<Address>a</Address><Parental>0</Parental><ParentID>{device}</ParentID><SafetyWay>0</SafetyWay>"
        f"<RegisterWay>1</RegisterWay><Secrecy>0</Secrecy><Status>ON</Status></Item>"
        for cid, n in channels)
    return (f'<?xml version="1.0" encoding="GB2312"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>{sn}</SN>\n'
            f"<DeviceID>{device}</DeviceID>\n<SumNum>{sum_num}</SumNum>\n<DeviceList Num=\"{len(channels)}\">{items}"
            f"</DeviceList>\n</Response>")


def ask(sock, gateway, data, cid, wait=1.0, tries=120):
    """Sends until the 200 with this Call-ID comes; the time it took in ms, None when none came."""
    t0 = time.monotonic()
    for _ in range(tries):
        sock.sendto(data, gateway)
        until = time.monotonic() + wait
        while (left := until - time.monotonic()) > 0:
            r, _, _ = select.select([sock], [], [], left)
            if not r:
                break
            got = sock.recv(65536)
            if got.startswith(b"SIP/2.0 200") and call_id_of(got) == cid:
                return (time.monotonic() - t0) * 1000
    return None
