#!/usr/bin/env python3
"""Holds the packets of one netfilter queue for a while and then lets them go:
with an iptables rule that sends a random share of a path's packets to the
queue (-m statistic ... -j NFQUEUE --queue-bypass), those arrive after later
ones, i.e. out of order. Speaks the nfnetlink_queue protocol directly, so it
needs nothing beyond python3; run it inside the namespace whose rule feeds it.

    reorder.py --queue 7 --delay-ms 40

Prints "READY" once bound, and on "stats" (stdin) or at the end one line
"STATS {json}". Ends on SIGTERM or at the end of stdin.
"""
import argparse
import heapq
import json
import os
import select
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET, NFQNL_MSG_VERDICT, NFQNL_MSG_CONFIG = 0, 1, 2
NFQA_PACKET_HDR = 1
NFQA_VERDICT_HDR = 2
NFQA_CFG_CMD, NFQA_CFG_PARAMS = 1, 2
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_META = 1
NLM_F_REQUEST, NLM_F_ACK = 1, 4
NLMSG_ERROR = 2
NF_ACCEPT = 1


def attr(kind, payload):
    head = struct.pack("=HH", 4 + len(payload), kind)
    return head + payload + b"\0" * (-len(payload) % 4)


def message(kind, queue, attrs, seq, flags=NLM_F_REQUEST):
    body = struct.pack("=BB", socket.AF_UNSPEC, 0) + struct.pack(">H", queue) + b"".join(attrs)
    return struct.pack("=IHHII", 16 + len(body), (NFNL_SUBSYS_QUEUE << 8) | kind, flags, seq, 0) + body


def messages(data):
    """(type, payload after the nlmsghdr) of each message in a datagram."""
    off = 0
    while off + 16 <= len(data):
        length, kind, _, _, _ = struct.unpack_from("=IHHII", data, off)
        if length < 16 or off + length > len(data):
            break
        yield kind, data[off + 16:off + length]
        off += (length + 3) & ~3


def packet_id(payload):
    off = 4  # nfgenmsg
    while off + 4 <= len(payload):
        length, kind = struct.unpack_from("=HH", payload, off)
        if length < 4:
            break
        if kind & 0x7fff == NFQA_PACKET_HDR:
            return struct.unpack_from(">I", payload, off + 4)[0]
        off += (length + 3) & ~3
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--queue", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, default=40.0)
    args = ap.parse_args()

    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind((0, 0))
    seq = 1
    sock.send(message(NFQNL_MSG_CONFIG, args.queue,
                      [attr(NFQA_CFG_CMD, struct.pack("=BBH", NFQNL_CFG_CMD_BIND, 0, socket.htons(socket.AF_INET)))],
                      seq, NLM_F_REQUEST | NLM_F_ACK))
    for kind, payload in messages(sock.recv(65536)):
        if kind == NLMSG_ERROR and struct.unpack_from("=i", payload)[0] != 0:
            sys.stderr.write("reorder: cannot bind queue %d: errno %d\n" % (args.queue,
                                                                         -struct.unpack_from("=i", payload)[0]))
            return 1
    seq += 1
    # Only the verdict matters, so the packet's bytes stay in the kernel.
    sock.send(message(NFQNL_MSG_CONFIG, args.queue,
                      [attr(NFQA_CFG_PARAMS, struct.pack(">IB", 0, NFQNL_COPY_META))], seq))

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    held = []  # (release time, packet id)
    stats = {"held": 0, "released": 0, "max_waiting": 0, "errors": 0}
    print("READY", flush=True)
    stdin_open = True
    delay = args.delay_ms / 1000.0
    verdicts = iter(range(seq + 1, 1 << 32))

    def release(pid):
        try:
            sock.send(message(NFQNL_MSG_VERDICT, args.queue,
                              [attr(NFQA_VERDICT_HDR, struct.pack(">II", NF_ACCEPT, pid))], next(verdicts)))
            stats["released"] += 1
        except OSError:
            stats["errors"] += 1

    while not stop:
        now = time.monotonic()
        while held and held[0][0] <= now:
            release(heapq.heappop(held)[1])
        timeout = max(0.0, held[0][0] - time.monotonic()) if held else 0.5
        fds = [sock] + ([sys.stdin] if stdin_open else [])
        try:
            ready, _, _ = select.select(fds, [], [], timeout)
        except InterruptedError:
            continue
        if sock in ready:
            try:
                data = sock.recv(65536)
            except OSError:
                stats["errors"] += 1  # a full socket buffer: the kernel dropped some
                continue
            for kind, payload in messages(data):
                if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
                    pid = packet_id(payload)
                    if pid is not None:
                        heapq.heappush(held, (time.monotonic() + delay, pid))
                        stats["held"] += 1
                        stats["max_waiting"] = max(stats["max_waiting"], len(held))
        if stdin_open and sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
            elif line.strip() == "stats":
                print("STATS " + json.dumps(stats), flush=True)
    # What is still held goes now; unbinding happens as the socket closes.
    for _, pid in held:
        release(pid)
    print("STATS " + json.dumps(stats), flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
