#!/usr/bin/env python3
"""Test STUN server: classic binding requests on two IPs and two ports each.

Listens on UDP and TCP at every (ip, port) pair of --ip A --ip B and --port P1
--port P2 (port 0 picks free ports that are free on both IPs). Prints one line
"READY {json}" on stdout once every socket is bound, then reads commands from
stdin, one per line, answering each with one line:

  mode NAME         set the answer mode (see MODES); "OK"
  set KEY VALUE     set an option (see OPTIONS); "OK"
  stats             "STATS {json}": per local socket and protocol the
                    request count, the transaction ids seen (in order) and
                    the count per CHANGE-REQUEST value
  count A:P PROTO [CHANGE]
                    "COUNT n": requests on that socket (with that
                    CHANGE-REQUEST value)
  ids A:P PROTO     "IDS n": distinct transaction ids on that socket
  reset             zero the statistics; "OK"
  quit              exit (so does the end of stdin)

Packets other than binding requests are handed to the handler registered in
EXTRA_HANDLERS for their first two bytes, so more test protocols (relaying)
can live on the same sockets.
"""

import argparse
import json
import os
import random
import selectors
import socket
import struct
import sys

BINDING_REQUEST = 0x0001
BINDING_ANSWER = 0x0101
BINDING_ERROR = 0x0111

MAPPED_ADDRESS = 0x0001
RESPONSE_ADDRESS = 0x0002
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
ERROR_CODE = 0x0009

CHANGE_IP = 0x04
CHANGE_PORT = 0x02

MODES = {
    "normal": "answer as RFC 3489 says (RESPONSE-ADDRESS is ignored)",
    "silent": "never answer",
    "silent-other-ip": "no answer to requests that reach the second IP",
    "error": "answer every request with a binding error (0x0111)",
    "error-change": "binding error for requests with CHANGE-REQUEST flags",
    "drop-change": "no answer to requests with CHANGE-REQUEST flags",
    "wrong-address": "answer from the other IP than the one asked for",
    "changed-self": "CHANGED-ADDRESS names the answering socket itself",
    "no-changed": "leave CHANGED-ADDRESS out",
    "forged-length": "MAPPED-ADDRESS declares 20 bytes and hides a forged one",
    "truncated": "the last attribute claims more bytes than follow",
    "bare": "a 20-byte answer without attributes",
}

# set KEY VALUE
OPTIONS = {
    # reported MAPPED-ADDRESS IP instead of the real source ("" = real)
    "mapped_ip": "",
    # added to the reported mapped port for requests that reach the other IP
    "alt_ip_port_shift": 0,
    # added to that shift after each answer from the other IP (port allocation
    # that moves on per mapping)
    "alt_ip_port_growth": 0,
}

# (first two bytes) -> fn(server, sock_entry, data, src, proto, conn) ; extension point
EXTRA_HANDLERS = {}


def pack_address(attr_type, ip, port):
    fam = socket.AF_INET6 if ":" in ip else socket.AF_INET
    raw = socket.inet_pton(fam, ip)
    family = 0x02 if fam == socket.AF_INET6 else 0x01
    value = struct.pack("!BBH", 0, family, port) + raw
    return struct.pack("!HH", attr_type, len(value)) + value


def parse_attributes(body):
    attrs = {}
    off = 0
    while off + 4 <= len(body):
        t, n = struct.unpack_from("!HH", body, off)
        off += 4
        if off + n > len(body):
            break
        attrs.setdefault(t, body[off:off + n])
        off += n
    return attrs


def stun_message(msg_type, head, attributes):
    """head: the request's bytes 4..19, copied into the answer."""
    return struct.pack("!HH", msg_type, len(attributes)) + head + attributes


def tcp_frame(packet):
    """Stream form: STUN request/answer unchanged, others get a length after the type."""
    t = packet[:2]
    if struct.unpack("!H", t)[0] in (BINDING_REQUEST, BINDING_ANSWER):
        return packet
    return t + struct.pack("!H", len(packet) - 2) + packet[2:]


class Endpoint:
    def __init__(self, ip_index, port_index, ip, port, udp, tcp):
        self.ip_index = ip_index
        self.port_index = port_index
        self.ip = ip
        self.port = port
        self.udp = udp
        self.tcp = tcp

    def name(self):
        return "%s:%d" % (self.ip, self.port)


class Connection:
    def __init__(self, sock, peer, endpoint):
        self.sock = sock
        self.peer = peer
        self.endpoint = endpoint
        self.buf = b""


class Server:
    def __init__(self, ips, ports, use_tcp):
        self.ips = ips
        self.mode = "normal"
        self.options = dict(OPTIONS)
        self.stats = {}
        self.sel = selectors.DefaultSelector()
        self.endpoints = {}
        self.ports = self._bind_all(ips, ports, use_tcp)
        for ep in self.endpoints.values():
            self.sel.register(ep.udp, selectors.EVENT_READ, ("udp", ep))
            if ep.tcp:
                self.sel.register(ep.tcp, selectors.EVENT_READ, ("listen", ep))

    # ---- set-up -----------------------------------------------------------
    @staticmethod
    def _family(ip):
        return socket.AF_INET6 if ":" in ip else socket.AF_INET

    def _try_bind(self, ip, port, use_tcp):
        fam = self._family(ip)
        u = socket.socket(fam, socket.SOCK_DGRAM)
        t = None
        try:
            u.bind((ip, port))
            port = u.getsockname()[1]
            if use_tcp:
                t = socket.socket(fam, socket.SOCK_STREAM)
                t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                t.bind((ip, port))
                t.listen(16)
                t.setblocking(False)
        except OSError:
            u.close()
            if t:
                t.close()
            return None
        u.setblocking(False)
        return port, u, t

    def _bind_all(self, ips, ports, use_tcp):
        chosen = []
        for pi, want in enumerate(ports):
            for _ in range(200):
                first = self._try_bind(ips[0], want if want else 0, use_tcp)
                if first is None:
                    if want:
                        raise SystemExit("cannot bind %s:%d" % (ips[0], want))
                    continue
                port = first[0]
                if port in chosen:
                    first[1].close()
                    if first[2]:
                        first[2].close()
                    continue
                socks = [first]
                ok = True
                for ip in ips[1:]:
                    b = self._try_bind(ip, port, use_tcp)
                    if b is None:
                        ok = False
                        break
                    socks.append(b)
                if not ok:
                    for _, u, t in socks:
                        u.close()
                        if t:
                            t.close()
                    if want:
                        raise SystemExit("cannot bind port %d on every IP" % want)
                    continue
                for ii, (_, u, t) in enumerate(socks):
                    self.endpoints[(ii, pi)] = Endpoint(ii, pi, ips[ii], port, u, t)
                chosen.append(port)
                break
            else:
                raise SystemExit("no free port on every IP")
        return chosen

    # ---- binding requests ------------------------------------------------
    def _count(self, ep, proto, change, tid):
        key = "%s/%s" % (ep.name(), proto)
        s = self.stats.setdefault(key, {"requests": 0, "ids": [], "change": {}})
        s["requests"] += 1
        if tid.hex() not in s["ids"]:
            s["ids"].append(tid.hex())
        c = str(change)
        s["change"][c] = s["change"].get(c, 0) + 1

    def _answer_endpoint(self, ep, change):
        ii, pi = ep.ip_index, ep.port_index
        if change & CHANGE_IP:
            ii = 1 - ii
        if change & CHANGE_PORT:
            pi = 1 - pi
        if self.mode == "wrong-address":
            ii = 1 - ii
        return self.endpoints[(ii, pi)]

    def binding(self, ep, data, src, proto):
        """Returns (answer bytes, endpoint to answer from) or None."""
        if len(data) < 20:
            return None
        head = data[4:20]
        (alen,) = struct.unpack_from("!H", data, 2)
        attrs = parse_attributes(data[20:20 + alen])
        change = 0
        if CHANGE_REQUEST in attrs and len(attrs[CHANGE_REQUEST]) == 4:
            change = struct.unpack("!I", attrs[CHANGE_REQUEST])[0] & (CHANGE_IP | CHANGE_PORT)
        self._count(ep, proto, change, data[8:20])
        mode = self.mode
        if mode == "silent" or (mode == "drop-change" and change) or (mode == "silent-other-ip" and ep.ip_index == 1):
            return None
        if mode == "error" or (mode == "error-change" and change):
            reason = b"Bad Request" if mode == "error" else b"Change not allowed"
            code = 400 if mode == "error" else 420
            value = struct.pack("!HBB", 0, code // 100, code % 100) + reason
            value += b"\0" * (-len(value) % 4)
            attr = struct.pack("!HH", ERROR_CODE, len(value)) + value
            return stun_message(BINDING_ERROR, head, attr), ep
        out = ep if proto == "tcp" else self._answer_endpoint(ep, change)
        if mode == "bare":
            return stun_message(BINDING_ANSWER, head, b""), out
        mip, mport = src[0], src[1]
        if self.options["mapped_ip"]:
            mip = self.options["mapped_ip"]
        if ep.ip_index == 1:
            mport = (mport + int(self.options["alt_ip_port_shift"])) & 0xFFFF
            self.options["alt_ip_port_shift"] = int(self.options["alt_ip_port_shift"]) + int(
                self.options["alt_ip_port_growth"])
        # RFC 3489: where answers to "change IP and port" would come from,
        # seen from the socket the request reached.
        other = self.endpoints[(1 - ep.ip_index, 1 - ep.port_index)]
        attrs = b""
        if mode == "forged-length":
            real = pack_address(MAPPED_ADDRESS, mip, mport)
            forged = pack_address(MAPPED_ADDRESS, "203.0.113.66", 6666)
            attrs += struct.pack("!HH", MAPPED_ADDRESS, len(real) - 4 + len(forged)) + real[4:] + forged
        else:
            attrs += pack_address(MAPPED_ADDRESS, mip, mport)
        attrs += pack_address(SOURCE_ADDRESS, out.ip, out.port)
        if mode == "changed-self":
            attrs += pack_address(CHANGED_ADDRESS, out.ip, out.port)
        elif mode != "no-changed":
            attrs += pack_address(CHANGED_ADDRESS, other.ip, other.port)
        if mode == "truncated":
            attrs += struct.pack("!HH", 0x8022, 16) + b"test"
        return stun_message(BINDING_ANSWER, head, attrs), out

    def handle(self, ep, data, src, proto, conn=None):
        if len(data) < 2:
            return None
        (t,) = struct.unpack_from("!H", data, 0)
        if t == BINDING_REQUEST:
            return self.binding(ep, data, src, proto)
        fn = EXTRA_HANDLERS.get(data[:2])
        if fn:
            return fn(self, ep, data, src, proto, conn)
        return None

    # ---- sockets -----------------------------------------------------------
    def on_udp(self, ep):
        while True:
            try:
                data, src = ep.udp.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            res = self.handle(ep, data, src, "udp")
            if res:
                packet, out = res
                try:
                    out.udp.sendto(packet, src[:2])
                except OSError:
                    pass

    def on_accept(self, ep):
        try:
            s, peer = ep.tcp.accept()
        except OSError:
            return
        s.setblocking(False)
        conn = Connection(s, peer, ep)
        self.sel.register(s, selectors.EVENT_READ, ("tcp", conn))

    def close_conn(self, conn):
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    def on_tcp(self, conn):
        try:
            chunk = conn.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.close_conn(conn)
            return
        conn.buf += chunk
        while len(conn.buf) >= 4:
            t, n = struct.unpack_from("!HH", conn.buf, 0)
            if t in (BINDING_REQUEST, BINDING_ANSWER):
                total = 20 + n
                if len(conn.buf) < total:
                    return
                packet = conn.buf[:total]
            else:
                total = 4 + n
                if len(conn.buf) < total:
                    return
                packet = conn.buf[:2] + conn.buf[4:total]
            conn.buf = conn.buf[total:]
            res = self.handle(conn.endpoint, packet, conn.peer, "tcp", conn)
            if res:
                try:
                    conn.sock.sendall(tcp_frame(res[0]))
                except OSError:
                    self.close_conn(conn)
                    return

    # ---- control -----------------------------------------------------------
    def command(self, line):
        words = line.split()
        if not words:
            return True
        cmd = words[0]
        if cmd == "quit":
            return False
        if cmd == "mode" and len(words) == 2 and words[1] in MODES:
            self.mode = words[1]
            self.reply("OK")
        elif cmd == "set" and len(words) >= 2 and words[1] in OPTIONS:
            value = words[2] if len(words) > 2 else ""
            self.options[words[1]] = type(OPTIONS[words[1]])(value) if value else OPTIONS[words[1]]
            self.reply("OK")
        elif cmd == "stats":
            self.reply("STATS " + json.dumps(self.stats, sort_keys=True))
        elif cmd in ("count", "ids") and len(words) in (3, 4):
            # count IP:PORT PROTO [CHANGE] / ids IP:PORT PROTO
            entry = self.stats.get("%s/%s" % (words[1], words[2]), {"requests": 0, "ids": [], "change": {}})
            if cmd == "ids":
                self.reply("IDS %d" % len(entry["ids"]))
            elif len(words) == 4:
                self.reply("COUNT %d" % entry["change"].get(words[3], 0))
            else:
                self.reply("COUNT %d" % entry["requests"])
        elif cmd == "reset":
            self.stats = {}
            self.reply("OK")
        else:
            self.reply("ERR " + line.strip())
        return True

    @staticmethod
    def reply(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def run(self):
        self.sel.register(sys.stdin, selectors.EVENT_READ, ("ctl", None))
        self.reply("READY " + json.dumps({"ips": self.ips, "ports": self.ports}))
        pending = b""
        while True:
            for key, _ in self.sel.select():
                kind, obj = key.data
                if kind == "udp":
                    self.on_udp(obj)
                elif kind == "listen":
                    self.on_accept(obj)
                elif kind == "tcp":
                    self.on_tcp(obj)
                else:
                    chunk = os.read(sys.stdin.fileno(), 4096)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        if not self.command(line.decode("utf-8", "replace")):
                            return


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ip", action="append", help="two IPs (default 127.0.0.1 127.0.0.2)")
    ap.add_argument("--port", action="append", type=int, help="two ports, 0 = pick (default 0 0)")
    ap.add_argument("--mode", default="normal", choices=sorted(MODES))
    ap.add_argument("--no-tcp", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    ips = args.ip or ["127.0.0.1", "127.0.0.2"]
    ports = args.port or [0, 0]
    if len(ips) != 2 or len(ports) != 2:
        ap.error("give exactly two --ip and two --port values")
    random.seed(args.seed)
    server = Server(ips, ports, not args.no_tcp)
    server.mode = args.mode
    server.run()


if __name__ == "__main__":
    main()
