#!/usr/bin/env python3
"""UDP probe that shows how a NAT between a client and the probe agent behaves.

agent IP1 IP2 PORT_A PORT_B: answers on (IP1, A), (IP1, B) and (IP2, A).
  "WHO"  -> "YOU ip port" from the socket asked (the mapping it saw)
  "POKE" -> "SAMESOCK" from the socket asked, "OTHERPORT" from (IP1, B) and
            "OTHERIP" from (IP2, A), all to the source of the POKE
  Prints "READY" once bound; runs until stdin closes.

client IP1 IP2 PORT_A [STUN_PORT]: prints one JSON line with
  mapped1, mapped2: what the agent saw from one local socket sending to
                    (IP1, A) and then (IP2, A) (null: no answer)
  local:            that socket's port
  pokes:            the answers a fresh socket got to one POKE to (IP1, A)
  stun:             MAPPED-ADDRESS of a binding request to (IP1, STUN_PORT)
"""
import json
import os
import select
import socket
import struct
import sys
import time


def agent(ip1, ip2, pa, pb):
    socks = {}
    for key, addr in (("a", (ip1, pa)), ("b", (ip1, pb)), ("c", (ip2, pa))):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(addr)
        socks[key] = s
    print("READY", flush=True)
    fds = list(socks.values()) + [sys.stdin]
    while True:
        ready, _, _ = select.select(fds, [], [])
        for s in ready:
            if s is sys.stdin:
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            data, src = s.recvfrom(2048)
            if data == b"WHO":
                s.sendto(("YOU %s %d" % src).encode(), src)
            elif data == b"POKE":
                s.sendto(b"SAMESOCK", src)
                socks["b"].sendto(b"OTHERPORT", src)
                socks["c"].sendto(b"OTHERIP", src)


def ask(sock, addr, payload, wait=1.0, tries=3):
    for _ in range(tries):
        sock.sendto(payload, addr)
        end = time.monotonic() + wait / tries
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([sock], [], [], left)
            if r:
                return sock.recvfrom(2048)
    return None, None


def stun_mapped(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    tid = os.urandom(16)
    data, _ = ask(s, (ip, port), struct.pack("!HH", 0x0001, 0) + tid)
    s.close()
    if not data or len(data) < 20 or data[4:20] != tid:
        return None
    off = 20
    while off + 4 <= len(data):
        t, n = struct.unpack_from("!HH", data, off)
        value = data[off + 4:off + 4 + n]
        if t == 0x0001 and len(value) >= 8 and value[1] == 1:
            return "%s:%d" % (socket.inet_ntoa(value[4:8]), struct.unpack("!H", value[2:4])[0])
        off += 4 + n
    return None


def client(ip1, ip2, pa, stun_port):
    out = {}
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    out["local"] = s.getsockname()[1]
    for key, ip in (("mapped1", ip1), ("mapped2", ip2)):
        data, _ = ask(s, (ip, pa), b"WHO")
        out[key] = None if not data else "%s:%s" % tuple(data.decode().split()[1:3])
    s.close()
    fresh = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fresh.bind(("0.0.0.0", 0))
    fresh.sendto(b"POKE", (ip1, pa))
    pokes = set()
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        r, _, _ = select.select([fresh], [], [], max(0.0, end - time.monotonic()))
        if r:
            pokes.add(fresh.recvfrom(2048)[0].decode())
    out["pokes"] = sorted(pokes)
    out["stun"] = stun_mapped(ip1, stun_port) if stun_port else None
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 6 and sys.argv[1] == "agent":
        agent(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) >= 5 and sys.argv[1] == "client":
        client(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 0)
    else:
        sys.exit(__doc__)
