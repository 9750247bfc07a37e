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
                    the count per CHANGE-REQUEST value; with --relay also
                    "relay": {"datagrams", "bytes", "dropped"}: datagrams
                    the relay sent, their lengths (without TCP framing),
                    datagrams it refused
  count A:P PROTO [CHANGE]
                    "COUNT n": requests on that socket (with that
                    CHANGE-REQUEST value)
  ids A:P PROTO     "IDS n": distinct transaction ids on that socket
  reset             zero the statistics; "OK"
  quit              exit (so does the end of stdin)

With stdin not a pipe or terminal (/dev/null, a file, closed) it takes no
commands and serves until SIGTERM or SIGINT.

Packets other than binding requests are handed to the handler registered in
EXTRA_HANDLERS for their first two bytes, so more test protocols (relaying)
can live on the same sockets.

--relay makes the server the peers' relay agent as well. Addresses below are
port (2 bytes) then IP (4 or 16 bytes, the family of the socket the datagram
reached), no family byte; K is 06 for a UDP receiver, 07 for TCP:

  K  FC dest-outer rest            -> K FC rest             to dest-outer
  K  FB dest-outer rest            -> K FB rest             to dest-outer
  K|20 FB dest-outer dest-aim rest -> K FB dest-outer rest  to the agent at
                                      dest-aim (this server: the line above)

A datagram is refused (counted as dropped) when it is shorter than the whole
prefix of its form (FC 4 + 4A, FB 2 + 3A, K|20 FB 2 + 4A bytes, A = 6 or 18),
when the target has port 0 or an unspecified IP, names one of this server's
own sockets, or is a TCP receiver without a connection here. Receivers
register their agent as the address they detected with, so every relayed
datagram leaves from the first IP and first port (K 07: on the receiver's TCP
connection, whose server end is the agent it detected with). Relaying between
agents is plain UDP.
"""

import argparse
import json
import os
import random
import selectors
import signal
import socket
import stat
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


# ---- relay agent ------------------------------------------------------------
RELAY_FC = 0xFC
RELAY_FB = 0xFB
RELAY_VIA_AGENT = 0x20  # K|20 FB: the sender's agent passes it on to the receiver's
RELAY_STATS = {"datagrams": 0, "bytes": 0, "dropped": 0}


def norm_ip(ip):
    ip = ip.split("%")[0]
    fam = socket.AF_INET6 if ":" in ip else socket.AF_INET
    return socket.inet_ntop(fam, socket.inet_pton(fam, ip))


def read_address(data, off, v6):
    """(ip, port) at off, as the punch layer writes it (port first, no family)."""
    (port,) = struct.unpack_from("!H", data, off)
    raw = data[off + 2:off + (18 if v6 else 6)]
    return socket.inet_ntop(socket.AF_INET6 if v6 else socket.AF_INET, raw), port


def _relay_deliver(server, ep, packet, dest):
    """Sends a stripped datagram to dest the way its first byte names (06 UDP, 07 TCP)."""
    ip, port = norm_ip(dest[0]), dest[1]
    unspecified = ip in ("0.0.0.0", "::")
    if port == 0 or unspecified or (ip, port) in server.own:
        return server.relay_drop()
    if packet[0] == 0x07:
        conn = server.conns.get((ip, port))
        if conn is None or not server.write_tcp(conn, tcp_frame(packet)):
            return server.relay_drop()
        return server.relay_sent(packet)
    out = server.agent_endpoint(":" in ip)
    if out is None:
        return server.relay_drop()
    try:
        out.udp.sendto(packet, (ip, port))
    except OSError:
        return server.relay_drop()
    return server.relay_sent(packet)


def relay_fc(server, ep, data, src, proto, conn):
    a = server.addr_size(ep)
    if len(data) < 4 + 4 * a:  # kind, FC, dest outer, dest aim, protocol, flag, agent, outer
        return server.relay_drop()
    dest = read_address(data, 2, a == 18)
    return _relay_deliver(server, ep, data[:2] + data[2 + a:], dest)


def relay_fb(server, ep, data, src, proto, conn):
    a = server.addr_size(ep)
    if len(data) < 2 + 3 * a:  # kind, FB, dest outer, src agent, src outer
        return server.relay_drop()
    dest = read_address(data, 2, a == 18)
    return _relay_deliver(server, ep, data[:2] + data[2 + a:], dest)


def relay_fb_via_agent(server, ep, data, src, proto, conn):
    a = server.addr_size(ep)
    if len(data) < 2 + 4 * a:  # K|20, FB, dest outer, dest aim, src agent, src outer
        return server.relay_drop()
    agent = read_address(data, 2 + a, a == 18)
    plain = bytes([data[0] & ~RELAY_VIA_AGENT & 0xFF, RELAY_FB]) + data[2:2 + a] + data[2 + 2 * a:]
    ip, port = norm_ip(agent[0]), agent[1]
    if (ip, port) in server.own:
        return relay_fb(server, ep, plain, src, proto, conn)
    if port == 0 or ip in ("0.0.0.0", "::"):
        return server.relay_drop()
    out = server.agent_endpoint(":" in ip)
    if out is None:
        return server.relay_drop()
    try:
        out.udp.sendto(plain, (ip, port))
    except OSError:
        return server.relay_drop()
    return server.relay_sent(plain)


RELAY_HANDLERS = {}
for _kind in (0x06, 0x07):
    RELAY_HANDLERS[bytes([_kind, RELAY_FC])] = relay_fc
    RELAY_HANDLERS[bytes([_kind, RELAY_FB])] = relay_fb
    RELAY_HANDLERS[bytes([_kind | RELAY_VIA_AGENT, RELAY_FB])] = relay_fb_via_agent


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
        self.out = b""  # not yet written: frames must never be cut


class Server:
    def __init__(self, ips, ports, use_tcp, relay=False):
        self.ips = ips
        self.mode = "normal"
        self.options = dict(OPTIONS)
        self.stats = {}
        self.relay = relay
        self.relay_stats = dict(RELAY_STATS)
        self.conns = {}  # (ip, port) of the client -> Connection
        self.sel = selectors.DefaultSelector()
        self.endpoints = {}
        self.ports = self._bind_all(ips, ports, use_tcp)
        self.own = {(norm_ip(ep.ip), ep.port) for ep in self.endpoints.values()}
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

    # ---- relay -------------------------------------------------------------
    def addr_size(self, ep):
        return 18 if ":" in ep.ip else 6

    def agent_endpoint(self, v6):
        """The receivers' registered agent: first IP, first port (of that family)."""
        for ii in range(len(self.ips)):
            ep = self.endpoints[(ii, 0)]
            if (":" in ep.ip) == v6:
                return ep
        return None

    def relay_sent(self, packet):
        self.relay_stats["datagrams"] += 1
        self.relay_stats["bytes"] += len(packet)
        return None

    def relay_drop(self):
        self.relay_stats["dropped"] += 1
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
        self.conns[(norm_ip(peer[0]), peer[1])] = conn
        self.sel.register(s, selectors.EVENT_READ, ("tcp", conn))

    def close_conn(self, conn):
        key = (norm_ip(conn.peer[0]), conn.peer[1])
        if self.conns.get(key) is conn:
            del self.conns[key]
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    def write_tcp(self, conn, frame):
        """Queues frame behind what is still pending; False when the connection broke."""
        conn.out += frame
        try:
            n = conn.sock.send(conn.out)
        except (BlockingIOError, InterruptedError):
            n = 0
        except OSError:
            self.close_conn(conn)
            return False
        conn.out = conn.out[n:]
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if conn.out else 0)
        try:
            self.sel.modify(conn.sock, events, ("tcp", conn))
        except (KeyError, ValueError):
            return False
        return True

    def on_tcp_writable(self, conn):
        self.write_tcp(conn, b"")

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
            if res and not self.write_tcp(conn, tcp_frame(res[0])):
                return
            if conn.sock.fileno() < 0:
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
            out = dict(self.stats)
            if self.relay:
                out["relay"] = self.relay_stats
            self.reply("STATS " + json.dumps(out, sort_keys=True))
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
            self.relay_stats = dict(RELAY_STATS)
            self.reply("OK")
        else:
            self.reply("ERR " + line.strip())
        return True

    @staticmethod
    def reply(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def run(self):
        # Commands come from a pipe or a terminal. Started in the background
        # (stdin /dev/null, a file or closed) there is no one to ask, so the
        # server just serves until SIGTERM or SIGINT.
        if command_channel():
            self.sel.register(sys.stdin, selectors.EVENT_READ, ("ctl", None))
        self.reply("READY " + json.dumps({"ips": self.ips, "ports": self.ports}))
        pending = b""
        while True:
            for key, events in self.sel.select():
                kind, obj = key.data
                if kind == "udp":
                    self.on_udp(obj)
                elif kind == "listen":
                    self.on_accept(obj)
                elif kind == "tcp":
                    if events & selectors.EVENT_WRITE:
                        self.on_tcp_writable(obj)
                    if events & selectors.EVENT_READ and obj.sock.fileno() >= 0:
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


def command_channel():
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return False
    return sys.stdin is not None and (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or os.isatty(0))


def check_ips(ap, ips):
    for ip in ips:
        try:
            fam = socket.AF_INET6 if ":" in ip else socket.AF_INET
            socket.inet_pton(fam, ip)
            with socket.socket(fam, socket.SOCK_DGRAM) as s:
                s.bind((ip, 0))
        except OSError as e:
            ap.error("--ip %s: %s" % (ip, e.strerror or "not an IP address"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ip", action="append", help="two IPs (default 127.0.0.1 127.0.0.2)")
    ap.add_argument("--port", action="append", type=int, help="two ports, 0 = pick (default 0 0)")
    ap.add_argument("--mode", default="normal", choices=sorted(MODES))
    ap.add_argument("--no-tcp", action="store_true")
    ap.add_argument("--relay", action="store_true", help="also relay the peers' FC/FB datagrams")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    ips = args.ip or ["127.0.0.1", "127.0.0.2"]
    ports = args.port or [0, 0]
    if len(ips) != 2 or len(ports) != 2:
        ap.error("give exactly two --ip and two --port values")
    check_ips(ap, ips)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    random.seed(args.seed)
    if args.relay:
        EXTRA_HANDLERS.update(RELAY_HANDLERS)
    server = Server(ips, ports, not args.no_tcp, args.relay)
    server.mode = args.mode
    server.run()


if __name__ == "__main__":
    main()
