#!/usr/bin/env python3
"""Raw one-shot mDNS queries (standard library only) for scripts/mdns-test.sh.

Records are read in wire order, which avahi-browse does not keep for TXT.

  mdns_query.py check IFADDR INSTANCE HOST PORT ADDR[,ADDR...] TXT...
      asks for PTR _merovane._tcp.local from the interface holding IFADDR and
      exits 0 when INSTANCE answers with an SRV record to HOST:PORT, exactly
      the A records ADDR... for HOST, and the TXT strings TXT... in order.
  mdns_query.py absent IFADDR INSTANCE
      exits 0 when nothing answers for INSTANCE with a live record.
Either prints one JSON line with what it saw.
"""
import json
import socket
import struct
import sys
import time

SERVICE = "_merovane._tcp.local."
A, PTR, TXT, SRV = 1, 12, 16, 33


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def read_name(buf, off):
    """Returns the name at off and the offset after it (following pointers)."""
    labels, after = [], None
    for _ in range(64):
        n = buf[off]
        if n & 0xC0 == 0xC0:
            if after is None:
                after = off + 2
            off = ((n & 0x3F) << 8) | buf[off + 1]
            continue
        off += 1
        if n == 0:
            break
        labels.append(buf[off:off + n].decode(errors="replace"))
        off += n
    return ".".join(labels) + ".", (after if after is not None else off)


def records(buf):
    _, flags, qd, an, ns, ar = struct.unpack("!6H", buf[:12])
    if not flags & 0x8000:
        return []
    off = 12
    for _ in range(qd):
        off = read_name(buf, off)[1] + 4
    out = []
    for _ in range(an + ns + ar):
        name, off = read_name(buf, off)
        rtype, _, ttl, size = struct.unpack("!HHIH", buf[off:off + 10])
        off += 10
        data = buf[off:off + size]
        rec = {"name": name, "type": rtype, "ttl": ttl}
        if rtype == A:
            rec["addr"] = socket.inet_ntoa(data)
        elif rtype == PTR:
            rec["target"] = read_name(buf, off)[0]
        elif rtype == SRV:
            rec["port"] = struct.unpack("!H", data[4:6])[0]
            rec["target"] = read_name(buf, off + 6)[0]
        elif rtype == TXT:
            strings, i = [], 0
            while i < len(data):
                strings.append(data[i + 1:i + 1 + data[i]].decode(errors="replace"))
                i += 1 + data[i]
            rec["txt"] = strings
        out.append(rec)
        off += size
    return out


def query(ifaddr, name, rtype, seconds=0.5):
    """A legacy unicast query (source port not 5353): answers come back to us."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.bind((ifaddr, 0))
        s.sendto(struct.pack("!6H", 0x6d71, 0, 1, 0, 0, 0) + encode_name(name) + struct.pack("!HH", rtype, 1),
                 ("224.0.0.251", 5353))
        end, out = time.time() + seconds, []
        while True:
            left = end - time.time()
            if left <= 0:
                return out
            s.settimeout(left)
            try:
                out += records(s.recv(9000))
            except socket.timeout:
                return out
    finally:
        s.close()


def check(ifaddr, instance, host, port, addrs, txt):
    full = "%s.%s" % (instance, SERVICE)
    host = host.rstrip(".") + "."
    recs = query(ifaddr, SERVICE, PTR)
    # SRV, TXT and A usually come along as additional records; ask if not.
    for rtype, name in ((SRV, full), (TXT, full), (A, host)):
        if not any(r["type"] == rtype and r["name"] == name for r in recs):
            recs += query(ifaddr, name, rtype)
    problems = []
    if not any(r["type"] == PTR and r["target"] == full and r["ttl"] > 0 for r in recs):
        problems.append("no PTR to " + full)
    srv = [(r["target"], r["port"]) for r in recs if r["type"] == SRV and r["name"] == full]
    if srv[:1] != [(host, port)]:
        problems.append("SRV %s, wanted %s:%d" % (srv[:1], host, port))
    got = sorted({r["addr"] for r in recs if r["type"] == A and r["name"] == host})
    if got != sorted(addrs):
        problems.append("A %s, wanted %s" % (got, sorted(addrs)))
    txts = [r["txt"] for r in recs if r["type"] == TXT and r["name"] == full]
    if txts[:1] != [txt]:
        problems.append("TXT %s, wanted %s" % (txts[:1], txt))
    print(json.dumps({"instance": full, "srv": srv[:1], "a": got, "txt": txts[:1], "problems": problems}))
    return 0 if not problems else 1


def absent(ifaddr, instance):
    full = "%s.%s" % (instance, SERVICE)
    live = [r for r in query(ifaddr, SERVICE, PTR) if r["type"] == PTR and r["target"] == full and r["ttl"] > 0]
    print(json.dumps({"instance": full, "answered": bool(live)}))
    return 1 if live else 0


def main(argv):
    if len(argv) >= 8 and argv[1] == "check":
        return check(argv[2], argv[3], argv[4], int(argv[5]), argv[6].split(",") if argv[6] else [], argv[7:])
    if len(argv) == 4 and argv[1] == "absent":
        return absent(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
