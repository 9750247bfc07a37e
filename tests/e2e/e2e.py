#!/usr/bin/env python3
"""End-to-end matrix: talvo_play reads a talvo_device's FLV stream through the
library across real Linux NATs built from network namespaces (root only).

    internet bridge (hub) 198.18.0.0/24
      |-- srv   198.18.0.1, .2   stun_server.py --relay
      |-- rtrA  198.18.0.11 (.111 full cone) -- app 10.77.1.2   talvo_play
      '-- rtrD  198.18.0.12 (.112 full cone) -- dev 10.77.2.2   talvo_device

Each router emulates one NAT type with iptables: none, full-cone,
port-restricted, symmetric, udp-blocked. Every row builds its own namespaces
(named after this process's pid) and removes them again, whatever happens.

    sudo python3 tests/e2e/e2e.py --build build-asan            # every row
    sudo python3 tests/e2e/e2e.py --build build-asan --row sym-sym --keep

Exit: 0 all rows passed, 1 a row failed, 77 skipped (not root, tools missing).
"""
import argparse
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77

SRV1, SRV2 = "198.18.0.1", "198.18.0.2"
SIDES = {
    # wan address, full-cone address, LAN subnet, router's LAN address, host
    "a": ("198.18.0.11", "198.18.0.111", "10.77.1.0/24", "10.77.1.1", "10.77.1.2"),
    "d": ("198.18.0.12", "198.18.0.112", "10.77.2.0/24", "10.77.2.1", "10.77.2.2"),
}
NATS = ("none", "full-cone", "port-restricted", "symmetric", "udp-blocked")

PRODUCT = "TP0E2E"
DEVICE = "cam-e2e"
# Bytes per second the device streams at. A fast stream keeps a row short; a
# punched row streams slowly, because a port-restricted NAT's type is known only
# after several seconds of unanswered tests and the punch starts after that:
# the stream must still run when the path moves from the relay to the hole.
FAST_RATE = 64000  # the 4 s test FLV in under 2 s
SLOW_RATE = 4000   # the same in about 22 s
PLAY_SECONDS = 40     # talvo_play stops at the end of the body before
RELAY_FIRST_BYTE_MS = 10000  # a relayed stream must start well inside the punch time-out
LAN_PORT = 18080


class Row:
    def __init__(self, name, app, dev, modes=(), exit_code=0, lan=False, first_byte_ms=None, wait=30,
                 rate=FAST_RATE, what=""):
        self.name, self.app, self.dev = name, app, dev
        self.modes, self.exit_code, self.lan = set(modes), exit_code, lan
        self.first_byte_ms, self.what, self.rate = first_byte_ms, what, rate
        self.wait = wait  # seconds talvo_play waits for the ready (or failed) message


ROWS = [
    Row("open", "none", "none", {62}, what="no NAT on either side: punched"),
    Row("cone-prc", "full-cone", "port-restricted", {62}, rate=SLOW_RATE,
        what="full cone app, port-restricted device: punched"),
    Row("prc-prc", "port-restricted", "port-restricted", {62}, rate=SLOW_RATE,
        what="port-restricted both sides: punched"),
    Row("sym-prc", "symmetric", "port-restricted", {62, 63}, rate=SLOW_RATE,
        what="symmetric app, port-restricted device: predicted or relayed"),
    Row("sym-sym", "symmetric", "symmetric", {63}, first_byte_ms=RELAY_FIRST_BYTE_MS,
        what="symmetric both sides: relayed"),
    # The address test sends 30 times 2 s apart to each server before it
    # calls UDP blocked.
    Row("udp-blocked", "udp-blocked", "port-restricted", exit_code=2, wait=150,
        what="UDP blocked at the app: 1005, exit 2"),
    # The stream goes through the library's own stream service: a LAN start's
    # proxy has no STUN server, so no own peer name, and relays nothing.
    Row("lan", "none", "none", {0}, lan=True, what="LAN start against the device's LAN port"),
]
SELF_CHECK = "nat-check"  # the namespaces and NAT recipes alone, without the library


# ---- small helpers -------------------------------------------------------------

def log(msg):
    print(msg, flush=True)


def run(cmd, timeout=15, check=True):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout, text=True)
    if check and p.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stdout.strip()))
    return p.stdout


def tail(path, lines=40):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return "(cannot read %s: %s)" % (path, e)
    rows = text.splitlines()
    cut = rows[-lines:]
    head = "(%d of %d lines)\n" % (len(cut), len(rows)) if len(rows) > lines else ""
    return head + "\n".join(cut)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def read_line_until(proc, prefix, timeout):
    """The first stdout line of proc that starts with prefix, or None (gone or too late)."""
    end = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], max(0.0, min(0.5, end - time.monotonic())))
        if not r:
            if proc.poll() is not None:
                return None
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace").strip()
            if text.startswith(prefix):
                return text
    return None


def file_line_until(path, prefix, proc, timeout, contains=None):
    """The first line of the file that proc writes that starts with prefix (or
    contains the text), or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, "rb") as f:
                for raw in f:
                    text = raw.decode("utf-8", "replace").strip()
                    if not raw.endswith(b"\n"):
                        continue
                    if (contains is not None and contains in text) or (prefix is not None and text.startswith(prefix)):
                        return text
        except OSError:
            pass
        if proc.poll() is not None:
            return None
        time.sleep(0.1)
    return None


class Procs:
    """Processes this run started; each is ended by its own pid."""

    def __init__(self):
        self.items = []  # (name, Popen, stderr path)

    def start(self, name, cmd, stdout, stderr_path, stdin=subprocess.DEVNULL, env=None):
        err = open(stderr_path, "wb")
        try:
            p = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=err, env=env, start_new_session=True)
        finally:
            err.close()
        self.items.append((name, p, stderr_path))
        return p

    def stop(self, p, sig=signal.SIGTERM, grace=5.0):
        """Asks p to end; kills it after the grace time. Its exit code, and whether it ended by itself."""
        if p.poll() is not None:
            return p.returncode, True
        try:
            p.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            return p.wait(timeout=grace), True
        except subprocess.TimeoutExpired:
            p.kill()
            return p.wait(timeout=5), False

    def stop_all(self):
        for _, p, _ in reversed(self.items):
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
            self.stop(p, grace=3.0)


# ---- the network ---------------------------------------------------------------

class Lab:
    """Six namespaces: the internet bridge, the server, two routers, two hosts."""

    def __init__(self, tag, app_nat, dev_nat):
        self.ns = {k: "%s%s" % (tag, k) for k in ("x", "s", "ar", "a", "dr", "d")}
        self.app_nat, self.dev_nat = app_nat, dev_nat
        self.made = []

    def up(self):
        n = self.ns
        for name in n.values():
            run(["ip", "netns", "add", name])
            self.made.append(name)
            run(["ip", "-n", name, "link", "set", "lo", "up"])
        cmds = [
            ["ip", "-n", n["x"], "link", "add", "br0", "type", "bridge"],
            ["ip", "-n", n["x"], "link", "set", "br0", "up"],
        ]
        for short, ns in (("s", n["s"]), ("a", n["ar"]), ("d", n["dr"])):
            cmds += [
                ["ip", "-n", n["x"], "link", "add", "p" + short, "type", "veth", "peer", "name", "wan", "netns", ns],
                ["ip", "-n", n["x"], "link", "set", "p" + short, "master", "br0", "up"],
                ["ip", "-n", ns, "link", "set", "wan", "up"],
            ]
        cmds += [
            ["ip", "-n", n["s"], "addr", "add", SRV1 + "/24", "dev", "wan"],
            ["ip", "-n", n["s"], "addr", "add", SRV2 + "/24", "dev", "wan"],
        ]
        for side, rtr, host, nat in (("a", n["ar"], n["a"], self.app_nat), ("d", n["dr"], n["d"], self.dev_nat)):
            wan, cone, subnet, gw, ip = SIDES[side]
            cmds += [
                ["ip", "-n", rtr, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", host],
                ["ip", "-n", rtr, "addr", "add", wan + "/24", "dev", "wan"],
                ["ip", "-n", rtr, "addr", "add", gw + "/24", "dev", "lan"],
                ["ip", "-n", rtr, "link", "set", "lan", "up"],
                ["ip", "netns", "exec", rtr, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"],
                ["ip", "-n", host, "addr", "add", ip + "/24", "dev", "eth0"],
                ["ip", "-n", host, "link", "set", "eth0", "up"],
                ["ip", "-n", host, "route", "add", "default", "via", gw],
            ]
        # After both routers have their addresses: "none" routes via the other's.
        cmds += self.nat_rules("a", n["ar"], self.app_nat) + self.nat_rules("d", n["dr"], self.dev_nat)
        for c in cmds:
            run(c)

    def nat_rules(self, side, rtr, nat):
        """The recipes of the NAT classification tests, one router each."""
        wan, cone, subnet, gw, ip = SIDES[side]
        ipt = ["ip", "netns", "exec", rtr, "iptables", "-w"]
        n = self.ns
        if nat == "none":
            # The LAN is reachable from the internet as it is.
            others = [n["s"], n["dr"] if side == "a" else n["ar"]]
            return [["ip", "-n", o, "route", "add", subnet, "via", wan] for o in others]
        if nat == "full-cone":
            return [["ip", "-n", rtr, "addr", "add", cone + "/24", "dev", "wan"],
                    ipt + ["-t", "nat", "-A", "POSTROUTING", "-s", ip, "-o", "wan", "-j", "SNAT",
                           "--to-source", cone],
                    ipt + ["-t", "nat", "-A", "PREROUTING", "-i", "wan", "-d", cone, "-j", "DNAT",
                           "--to-destination", ip]]
        if nat == "port-restricted":
            return [ipt + ["-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"],
                    ipt + ["-A", "INPUT", "-i", "wan", "-p", "udp", "-m", "conntrack", "--ctstate", "NEW",
                           "-j", "DROP"]]
        if nat == "symmetric":
            return [ipt + ["-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE", "--random-fully"]]
        if nat == "udp-blocked":
            return [ipt + ["-A", "FORWARD", "-p", "udp", "-j", "DROP"]]
        raise ValueError("unknown NAT type " + nat)

    def exec(self, role, cmd):
        return ["ip", "netns", "exec", self.ns[role]] + cmd

    def pids(self, role):
        out = run(["ip", "netns", "pids", self.ns[role]], check=False)
        return [int(x) for x in out.split() if x.isdigit()]

    def router_counters(self):
        text = []
        for role in ("ar", "dr"):
            for table in ("nat", "filter"):
                out = run(["ip", "netns", "exec", self.ns[role], "iptables", "-w", "-t", table, "-L", "-n", "-v"],
                          check=False)
                rules = [l for l in out.splitlines() if l.strip() and not l.startswith(("Chain", " pkts"))]
                text.append("%s %s: %s" % (self.ns[role], table, "; ".join(" ".join(r.split()) for r in rules)
                                           or "(no rules)"))
        return "\n".join(text)

    def down(self):
        for name in reversed(self.made):
            for pid in [int(x) for x in run(["ip", "netns", "pids", name], check=False).split() if x.isdigit()]:
                try:
                    os.kill(pid, signal.SIGKILL)  # only ours live in these namespaces
                except ProcessLookupError:
                    pass
            run(["ip", "netns", "del", name], check=False)
        self.made = []


def sweep_stale():
    """Namespaces that a killed earlier run left behind (its pid is gone), with
    what that run still had running in them."""
    out = run(["ip", "netns", "list"], check=False)
    for line in out.splitlines():
        m = re.match(r"^(e2e(\d+)r\d+\w+)", line.strip())
        if not m or pid_alive(int(m.group(2))):
            continue
        for pid in [int(x) for x in run(["ip", "netns", "pids", m.group(1)], check=False).split() if x.isdigit()]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        run(["ip", "netns", "del", m.group(1)], check=False)


# ---- the pieces of a row -------------------------------------------------------

class Tools:
    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.play = args.play or os.path.join(b, "tools", "talvo_play", "talvo_play")
        self.device = args.device or os.path.join(b, "tools", "talvo_device", "talvo_device")
        built_stun = os.path.join(b, "tools", "stun_server", "stun_server.py")
        src_stun = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "stun_server",
                                "stun_server.py")
        self.stun = args.stun or (built_stun if os.path.exists(built_stun) else os.path.abspath(src_stun))
        self.probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nat_probe.py")
        self.python = sys.executable or "python3"


def make_flv(path):
    encoders = run(["ffmpeg", "-hide_banner", "-encoders"], timeout=30, check=False)
    vcodec = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"] if " libx264 " in encoders \
        else ["-c:v", "flv1"]
    acodec = ["-c:a", "aac", "-b:a", "64k"] if " aac " in encoders else ["-c:a", "libmp3lame"]
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
         "-t", "4"] + vcodec + acodec + ["-f", "flv", path], timeout=60)


def probe_flv(path):
    """(format name, codec types) as ffprobe reads the file; (None, []) when it cannot."""
    try:
        out = run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-show_entries",
                   "stream=codec_type,codec_name", "-of", "json", path], timeout=30)
        info = json.loads(out)
    except (RuntimeError, ValueError, subprocess.TimeoutExpired):
        return None, []
    return info.get("format", {}).get("format_name"), [s.get("codec_type") for s in info.get("streams", [])]


def start_stun(lab, procs, tools, work):
    cmd = lab.exec("s", [tools.python, tools.stun, "--ip", SRV1, "--ip", SRV2, "--relay"])
    p = procs.start("stun_server", cmd, subprocess.PIPE, os.path.join(work, "stun.stderr"), stdin=subprocess.PIPE)
    line = read_line_until(p, "READY", 10)
    if not line:
        raise RuntimeError("the STUN server did not get ready:\n" + tail(os.path.join(work, "stun.stderr")))
    return p, json.loads(line[len("READY"):])["ports"]


def stun_counters(p):
    """The server's statistics (dict), or None when it does not answer."""
    if p.poll() is not None:
        return None
    try:
        p.stdin.write(b"stats\n")
        p.stdin.flush()
    except OSError:
        return None
    line = read_line_until(p, "STATS", 5)
    try:
        return json.loads(line[len("STATS"):]) if line else None
    except ValueError:
        return None


def stun_stats(p):
    stats = stun_counters(p)
    if stats is None:
        return "(no statistics: server gone or silent, exit %s)" % p.poll()
    relay = stats.get("relay")
    requests = {k: v.get("requests") for k, v in stats.items() if k != "relay" and isinstance(v, dict)}
    return "relay %s; binding requests per socket %s" % (json.dumps(relay), json.dumps(requests))


def parse_play(path):
    lines = open(path, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(path) else []
    got = {"lines": lines, "events": [], "mode": None, "bytes": None, "end": None, "timing": {}, "reports": []}
    for l in lines:
        if l.startswith("EVENT "):
            got["events"].append(int(l.split()[1]))
        elif l.startswith("REPORT "):
            got["reports"].append(dict(kv.split("=", 1) for kv in l.split()[1:] if "=" in kv))
        elif l.startswith("MODE "):
            got["mode"] = int(l.split()[1])
        elif l.startswith("BYTES "):
            got["bytes"] = int(l.split()[1])
        elif l.startswith("END "):
            got["end"] = l.split()[1]
        elif l.startswith("TIMING "):
            got["timing"] = {k: int(v) for k, v in (kv.split("=") for kv in l.split()[1:])}
    return got


SANITIZER = re.compile(r"runtime error:|ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer")
NOTABLE = re.compile(r"\[(ERR|WRN)\]|Video SDK State|runtime error:|Sanitizer|get_stream_nettype|got APP peername|"
                     r"myself nattype|set outer address")


def sanitizer_report(path):
    """The first sanitizer line of a log, or None."""
    try:
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode("utf-8", "replace").strip()
                if SANITIZER.search(line):
                    return line
    except OSError:
        pass
    return None


def notable(path, lines=40):
    """The library's error, warning and state lines of a log, the last ones."""
    try:
        with open(path, "rb") as f:
            rows = [r.decode("utf-8", "replace").rstrip() for r in f]
    except OSError as e:
        return "(cannot read %s: %s)" % (path, e)
    hits = [r for r in rows if NOTABLE.search(r)]
    return "\n".join(hits[-lines:]) or "(none)"


PATH_STORY = re.compile(r"myself nattype|NAT type|try punch to|established with|punch timeout|get_stream_nettype|"
                        r"direct failed|unusable")


def path_story(path, lines=30):
    """How a side found its path: NAT type, punch attempts and their outcome, the proxy's level."""
    try:
        with open(path, "rb") as f:
            rows = [r.decode("utf-8", "replace").rstrip() for r in f]
    except OSError:
        return "(no log)"
    hits = [re.sub(r"\[(DBG|INF|WRN|ERR)\]\[[^]]*\]", "", r) for r in rows if PATH_STORY.search(r)]
    return "\n".join(hits[:lines]) or "(nothing)"


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


# ---- rows ----------------------------------------------------------------------

def play_row(row, tools, work, tag, flv):
    problems = []
    diag = []
    lab = Lab(tag, row.app, row.dev)
    procs = Procs()
    stun = device = None
    started = time.monotonic()
    try:
        lab.up()
        stun, ports = start_stun(lab, procs, tools, work)
        p1 = ports[0]

        dev_cmd = [tools.device, "--server", "%s:%d" % (SRV1, p1), "--server", "%s:%d" % (SRV2, p1),
                   "--product", PRODUCT, "--device", DEVICE, "--flv", flv, "--rate", str(row.rate)]
        if row.lan:
            dev_cmd += ["--lan-port", str(LAN_PORT)]
        # A file, not a pipe: nobody reads the device's stdout after its INFO.
        dev_out = os.path.join(work, "device.stdout")
        with open(dev_out, "wb") as so:
            device = procs.start("talvo_device", lab.exec("d", dev_cmd), so, os.path.join(work, "device.stderr"))
        info_line = file_line_until(dev_out, "INFO ", device, 30)
        if not info_line:
            problems.append("talvo_device printed no INFO line within 30 s (exit %s)" % device.poll())
            return problems, diag
        info = info_line[len("INFO "):].strip()
        diag.append("device INFO %s" % info)
        # A camera is up long before an app calls: it knows its NAT type by then.
        if not row.lan and not file_line_until(os.path.join(work, "device.stderr"), None, device, 30,
                                               contains="myself nattype"):
            problems.append("talvo_device learnt no NAT type within 30 s")
            return problems, diag

        out = os.path.join(work, "played.flv")
        play_cmd = [tools.play, "--server", "%s:%d" % (SRV1, p1), "--product", PRODUCT, "--device", DEVICE,
                    "--out", out, "--seconds", str(PLAY_SECONDS), "--wait", str(row.wait)]
        # A LAN start names the device by its address; its peer name would
        # send the stream over the peer-to-peer path instead.
        play_cmd += ["--lan", "%s:%d" % (SIDES["d"][4], LAN_PORT)] if row.lan else ["--info", info]
        play_out = os.path.join(work, "play.stdout")
        with open(play_out, "wb") as so:
            t0 = time.monotonic()
            play = procs.start("talvo_play", lab.exec("a", play_cmd), so, os.path.join(work, "play.stderr"))
            try:
                code = play.wait(timeout=row.wait + PLAY_SECONDS + 30)
            except subprocess.TimeoutExpired:
                code, _ = procs.stop(play, grace=10)
                problems.append("talvo_play did not end by itself within %d s" % (row.wait + PLAY_SECONDS + 30))
        took = time.monotonic() - t0
        got = parse_play(play_out)
        diag.append("talvo_play exit %s after %.1f s; mode %s; %s bytes; end %s; timing %s; events %s" % (
            code, took, got["mode"], got["bytes"], got["end"], got["timing"], got["events"]))

        if code != row.exit_code:
            problems.append("talvo_play exited %s, expected %d" % (code, row.exit_code))
        report = sanitizer_report(os.path.join(work, "play.stderr"))
        if report:
            problems.append("talvo_play: " + report)
        left = lab.pids("a")
        if left:
            problems.append("processes left in the app namespace: %s" % left)

        if row.exit_code == 2:
            if 1005 not in got["events"]:
                problems.append("no message 1005")
            if 1004 in got["events"]:
                problems.append("message 1004 although UDP is blocked")
            if os.path.exists(out) and os.path.getsize(out) > 0:
                problems.append("stream bytes written although the start failed")
        elif row.exit_code == 0:
            want = open(flv, "rb").read()
            have = open(out, "rb").read() if os.path.exists(out) else b""
            if have != want:
                problems.append("played %d bytes, the device's FLV has %d; first difference at byte %d" % (
                    len(have), len(want), first_difference(have, want)))
            fmt, kinds = probe_flv(out) if have else (None, [])
            if not fmt or "flv" not in fmt.split(","):
                problems.append("ffprobe does not read the played file as FLV (format %s)" % fmt)
            elif "video" not in kinds:
                problems.append("ffprobe finds no video stream in the played file (streams %s)" % kinds)
            else:
                diag.append("ffprobe: format %s, streams %s" % (fmt, kinds))
            if got["mode"] not in row.modes:
                problems.append("link mode %s, expected %s" % (got["mode"], " or ".join(map(str, sorted(row.modes)))))
            # The end of the device's answer is told to the app: through the
            # proxy as "device end stream", by the stream service as its finish.
            # A LAN player reads the device's own URL: no proxy tells the end.
            if not row.lan and 1008 not in got["events"]:
                problems.append("no message 1008 at the end of the stream")
            if not row.lan and not any(r.get("status") == "start" for r in got["reports"]):
                problems.append("no \"start\" report for a punched or relayed stream")
            fb = got["timing"].get("first_byte_ms", -1)
            if row.first_byte_ms and not (0 <= fb <= row.first_byte_ms):
                problems.append("first stream byte after %s ms, expected within %d ms" % (fb, row.first_byte_ms))
            # The server's own count tells whether the stream really took the
            # relay, whatever the library reports.
            relay = (stun_counters(stun) or {}).get("relay")
            if relay is None:
                problems.append("the STUN server gave no relay statistics")
            else:
                diag.append("relay carried %d datagrams, %d bytes" % (relay["datagrams"], relay["bytes"]))
                if row.modes == {63} and relay["bytes"] < len(want):
                    problems.append("the relay carried %d bytes, less than the %d-byte stream" % (
                        relay["bytes"], len(want)))
                if got["mode"] == 63 and relay["bytes"] < len(want) and 63 not in row.modes:
                    diag.append("hint: mode 63 is reported, yet the relay carried less than the stream: the "
                                "stream left the relay part way (look for \"established with 62\" in play.stderr)")

        dcode, by_itself = procs.stop(device, grace=10)
        if not by_itself:
            problems.append("talvo_device did not end on SIGTERM within 10 s")
        elif dcode != 0:
            problems.append("talvo_device exited %s on SIGTERM, expected 0" % dcode)
        report = sanitizer_report(os.path.join(work, "device.stderr"))
        if report:
            problems.append("talvo_device: " + report)
        return problems, diag
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        problems.append(str(e))
        return problems, diag
    finally:
        if problems:
            if stun is not None:
                diag.append("stun server: " + stun_stats(stun))
            if lab.made:
                diag.append(lab.router_counters())
        procs.stop_all()
        lab.down()
        diag.append("row took %.1f s" % (time.monotonic() - started))


EXPECT = {
    # mapped IP (None: the host's own), port kept, same mapping towards both server IPs, POKE answers
    "none": (None, True, True, ["OTHERIP", "OTHERPORT", "SAMESOCK"]),
    "full-cone": ("cone", True, True, ["OTHERIP", "OTHERPORT", "SAMESOCK"]),
    "port-restricted": ("wan", True, True, ["SAMESOCK"]),
    "symmetric": ("wan", None, False, ["SAMESOCK"]),
}


def nat_check(tools, work, tag):
    """Builds every NAT type on both sides and probes it with plain UDP and a STUN binding request."""
    problems, diag = [], []
    for i, nat in enumerate(NATS):
        lab = Lab("%sn%d" % (tag, i), nat, nat)
        procs = Procs()
        try:
            lab.up()
            stun, ports = start_stun(lab, procs, tools, work)
            agent = procs.start("nat_probe agent", lab.exec("s", [tools.python, tools.probe, "agent", SRV1, SRV2,
                                                                  "4000", "4001"]),
                                subprocess.PIPE, os.path.join(work, "agent.stderr"), stdin=subprocess.PIPE)
            if not read_line_until(agent, "READY", 10):
                raise RuntimeError("the probe agent did not start:\n" + tail(os.path.join(work, "agent.stderr")))
            for side, role in (("a", "a"), ("d", "d")):
                out = run(lab.exec(role, [tools.python, tools.probe, "client", SRV1, SRV2, "4000", str(ports[0])]),
                          timeout=20)
                got = json.loads(out.strip().splitlines()[-1])
                wan, cone, _, _, host = SIDES[side]
                where = "%s on side %s" % (nat, side)
                diag.append("%s: %s" % (where, json.dumps(got)))
                if nat == "udp-blocked":
                    if got["mapped1"] or got["pokes"] or got["stun"]:
                        problems.append("%s: UDP got through: %s" % (where, got))
                    continue
                ip_kind, port_kept, same, pokes = EXPECT[nat]
                want_ip = {None: host, "cone": cone, "wan": wan}[ip_kind]
                m1, m2 = got["mapped1"], got["mapped2"]
                if not m1 or not m2:
                    problems.append("%s: no answer from the agent (%s)" % (where, got))
                    continue
                if m1.split(":")[0] != want_ip or m2.split(":")[0] != want_ip:
                    problems.append("%s: mapped to %s and %s, expected the IP %s" % (where, m1, m2, want_ip))
                if port_kept and int(m1.split(":")[1]) != got["local"]:
                    problems.append("%s: port %d became %s" % (where, got["local"], m1))
                if same != (m1 == m2):
                    problems.append("%s: mappings %s and %s should %sbe equal" % (where, m1, m2,
                                                                                  "" if same else "not "))
                if got["pokes"] != pokes:
                    problems.append("%s: unsolicited answers %s, expected %s" % (where, got["pokes"], pokes))
                if not got["stun"] or got["stun"].split(":")[0] != want_ip:
                    problems.append("%s: the STUN server saw %s, expected the IP %s" % (where, got["stun"], want_ip))
        except (RuntimeError, OSError, subprocess.TimeoutExpired, ValueError) as e:
            problems.append("%s: %s" % (nat, e))
        finally:
            procs.stop_all()
            lab.down()
    return problems, diag


# ---- main ----------------------------------------------------------------------

def skip(msg):
    log("SKIP: " + msg)
    sys.exit(SKIP)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-asan", help="the build tree with the tools (default build-asan)")
    ap.add_argument("--row", action="append", help="run only these rows (%s, %s)" % (
        ", ".join(r.name for r in ROWS), SELF_CHECK))
    ap.add_argument("--play", help="talvo_play binary (default BUILD/tools/talvo_play/talvo_play)")
    ap.add_argument("--device", help="talvo_device binary (default BUILD/tools/talvo_device/talvo_device)")
    ap.add_argument("--stun", help="stun_server.py (default the build tree's copy)")
    ap.add_argument("--keep", action="store_true", help="keep the logs of passing rows too")
    ap.add_argument("--list", action="store_true", help="print the rows and exit")
    args = ap.parse_args()

    if args.list:
        for r in ROWS:
            log("%-12s app %-16s device %-16s %s" % (r.name, r.app, r.dev, r.what))
        log("%-12s every NAT type probed with plain UDP and STUN, without the library" % SELF_CHECK)
        return 0
    names = [r.name for r in ROWS] + [SELF_CHECK]
    wanted = args.row or [r.name for r in ROWS] + [SELF_CHECK]
    unknown = [w for w in wanted if w not in names]
    if unknown:
        ap.error("unknown row %s; rows: %s" % (", ".join(unknown), ", ".join(names)))

    if os.geteuid() != 0:
        skip("the end-to-end matrix needs root (network namespaces and iptables)")
    for tool in ("ip", "iptables", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            skip("%s is not installed (scripts/test.sh installs it)" % tool)
    tools = Tools(args)
    library_rows = [w for w in wanted if w != SELF_CHECK]
    if library_rows:
        if not os.access(tools.play, os.X_OK):
            log("FAIL: talvo_play is not built: %s" % tools.play)
            return 1
        if not os.access(tools.device, os.X_OK):
            if SELF_CHECK not in wanted:
                skip("talvo_device is not built: %s" % tools.device)
            log("NOTE: talvo_device is not built (%s); only %s runs" % (tools.device, SELF_CHECK))
            wanted = [SELF_CHECK]
    probe_ns = "e2e%dprobe" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe_ns], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        skip("cannot create network namespaces here")
    run(["ip", "netns", "del", probe_ns], check=False)
    sweep_stale()

    # SIGTERM (a time-out of the runner) unwinds like an exception, so the
    # namespaces and processes still go.
    def on_term(sig, frame):
        raise KeyboardInterrupt("signal %d" % sig)

    signal.signal(signal.SIGTERM, on_term)
    base = tempfile.mkdtemp(prefix="talvo-e2e-")
    passed = failed = 0
    keep_base = args.keep
    try:
        flv = os.path.join(base, "device.flv")
        if any(w != SELF_CHECK for w in wanted):
            make_flv(flv)
            log("device FLV: %d bytes, sha256 %s" % (os.path.getsize(flv),
                                                    hashlib.sha256(open(flv, "rb").read()).hexdigest()[:16]))
        for idx, name in enumerate(wanted):
            work = os.path.join(base, name)
            os.makedirs(work)
            tag = "e2e%dr%d" % (os.getpid(), idx)
            log("=== %s" % name)
            if name == SELF_CHECK:
                problems, diag = nat_check(tools, work, tag)
            else:
                problems, diag = play_row(next(r for r in ROWS if r.name == name), tools, work, tag, flv)
            for d in diag:
                log("    " + d.replace("\n", "\n    "))
            if problems:
                failed += 1
                keep_base = True
                log("FAIL %s:" % name)
                for p in problems:
                    log("  - " + p.replace("\n", "\n    "))
                for f in ("play.stdout", "play.stderr", "device.stdout", "device.stderr", "stun.stderr"):
                    path = os.path.join(work, f)
                    if not os.path.exists(path):
                        continue
                    if f.endswith(".stderr") and f != "stun.stderr":
                        log("--- %s (errors, warnings, states) ---\n%s" % (f, notable(path)))
                        log("--- %s (path: NAT type, punches, level) ---\n%s" % (f, path_story(path)))
                    log("--- %s (tail) ---\n%s" % (f, tail(path, 200 if f == "play.stdout" else 25)))
                log("logs: %s" % work)
            else:
                passed += 1
                log("PASS %s" % name)
    except KeyboardInterrupt as e:
        log("interrupted (%s); cleaned up" % e)
        failed += 1
    finally:
        if keep_base:
            log("logs kept in %s" % base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    log("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
