#!/usr/bin/env python3
"""A stranger against a running stream (root): in the end-to-end namespaces
(e2e.py), a third host on the internet bridge knows what anyone who saw the
peers' names knows (the app's outer address, the device's agent and outer
address) and has the relay agent hand the app wovp datagrams in the device's
name: RESETs every few milliseconds and a flood of DATA with a payload of its
own, while talvo_device streams an FLV to talvo_play.

    direct  no NAT on either side: the punched path carries the stream, the
            relay path is still up. Nothing the relay delivers may reach the
            stream: its DATA fit a young stream (sequence and index from 0).
    relay   symmetric NAT on both sides: the relay is the only path. A RESET
            may not end a stream whose device keeps talking, and DATA that no
            sender of the stream could have sent (a floor past its own
            sequence, a sequence beyond a sender's reach) may not place bytes.
    direct-data, relay-data
            the same DATA without the RESETs, which would otherwise end an
            unguarded stream before its DATA could do harm.

Each case passes when the player got the device's file byte for byte on the
path named, talvo_play ended normally and the relay delivered the stranger's
datagrams.

    sudo python3 tests/e2e/stranger.py --build build-asan [--case direct]

Exit: 0 passed, 1 failed, 77 skipped (not root, tools missing).
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the namespace builder and the process helpers)

STRANGER = "198.18.0.66"
CASES = {
    # app NAT, device NAT, the level that must carry the stream, RESETs too
    "direct": ("none", "none", 62, True),
    "relay": ("symmetric", "symmetric", 63, True),
    # DATA alone, so a RESET cannot end the stream before the DATA arrive
    "direct-data": ("none", "none", 62, False),
    "relay-data": ("symmetric", "symmetric", 63, False),
}
RATE = 12000  # the 4 s test FLV in about 7 s: the stranger sends while it flows
OUTER = re.compile(r"set outer address: (\S+), inner address \S+ agent (\S+)")


def log(msg):
    print(msg, flush=True)


# ---- the stranger's datagrams ---------------------------------------------------

def addr_bytes(text):
    """Port then IPv4, as relay prefixes carry an address."""
    ip, port = text.rsplit(":", 1)
    return struct.pack("!H", int(port)) + socket.inet_aton(ip)


def data(seq, index, floor, payload):
    """A wovp DATA datagram: 05 01, length, sequence, index, floor, tick,
    sent count, send time, RTT, flags, payload."""
    now = time.time()
    head = struct.pack("!BBHIIIIIIII B", 0x05, 0x01, 37 + len(payload), seq & 0xFFFFFFFF, index & 0xFFFFFFFF,
                       floor & 0xFFFFFFFF, 1, 5, int(now), int((now % 1) * 1e6), 100000, 0)
    return head + payload


def send(args):
    """Runs in the stranger's namespace: RESETs and DATA through the agent."""
    agent = args.agent.rsplit(":", 1)
    to = (agent[0], int(agent[1]))
    # kind 06 (a UDP receiver), FB, where the agent delivers, then the sender
    # it names: the device's agent and outer address.
    frame = bytes([0x06, 0xFB]) + addr_bytes(args.app_outer) + addr_bytes(args.dev_agent) + \
        addr_bytes(args.dev_outer)
    reset = bytes([0x05, 0x04, 0x00, 0x04])
    payload = b"STRANGER" * 16
    rnd = random.Random(7)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    end = time.monotonic() + args.seconds
    sent = i = 0
    while time.monotonic() < end:
        if CASES[args.case][3]:
            s.sendto(frame + reset, to)
            sent += 1
        for _ in range(40):
            if args.case.startswith("direct"):
                d = data(i, i, 0, payload)
            elif i % 2 == 0:
                seq = rnd.getrandbits(32)
                d = data(seq, i // 2, seq + 1, payload)  # a floor past its own sequence
            else:
                floor = rnd.getrandbits(32)
                d = data(floor + 40959 + rnd.randrange(1000), i // 2, floor, payload)  # beyond any sender's reach
            s.sendto(frame + d, to)
            sent += 1
            i += 1
        time.sleep(0.005)
    print("SENT %d" % sent, flush=True)
    return 0


# ---- a case -------------------------------------------------------------------

def add_stranger(lab):
    ns = lab.ns["x"][:-1] + "st"
    e2e.run(["ip", "netns", "add", ns])
    lab.made.append(ns)
    lab.ns["st"] = ns
    for c in (["ip", "-n", ns, "link", "set", "lo", "up"],
              ["ip", "-n", lab.ns["x"], "link", "add", "pst", "type", "veth", "peer", "name", "wan", "netns", ns],
              ["ip", "-n", lab.ns["x"], "link", "set", "pst", "master", "br0", "up"],
              ["ip", "-n", ns, "addr", "add", STRANGER + "/24", "dev", "wan"],
              ["ip", "-n", ns, "link", "set", "wan", "up"]):
        e2e.run(c)


def grep_first(path, pattern):
    try:
        with open(path, "rb") as f:
            for raw in f:
                m = pattern.search(raw.decode("utf-8", "replace"))
                if m:
                    return m
    except OSError:
        pass
    return None


def run_case(name, tools, work, tag, flv):
    app_nat, dev_nat, level, _ = CASES[name]
    problems, diag = [], []
    lab = e2e.Lab(tag, app_nat, dev_nat)
    procs = e2e.Procs()
    try:
        lab.up()
        add_stranger(lab)
        stun, ports = e2e.start_stun(lab, procs, tools, work)
        p1 = ports[0]
        agent = "%s:%d" % (e2e.SRV1, p1)
        dev_cmd = [tools.device, "--server", agent, "--server", "%s:%d" % (e2e.SRV2, p1), "--product", e2e.PRODUCT,
                   "--device", e2e.DEVICE, "--flv", flv, "--rate", str(RATE)]
        dev_out, dev_err = os.path.join(work, "device.stdout"), os.path.join(work, "device.stderr")
        with open(dev_out, "wb") as so:
            device = procs.start("talvo_device", lab.exec("d", dev_cmd), so, dev_err)
        info_line = e2e.file_line_until(dev_out, "INFO ", device, 30)
        if not info_line or not e2e.file_line_until(dev_err, None, device, 30, contains="myself nattype"):
            problems.append("talvo_device did not get ready (INFO line and NAT type) within 30 s")
            return problems, diag
        info = info_line[len("INFO "):].strip()

        out = os.path.join(work, "played.flv")
        play_cmd = [tools.play, "--server", agent, "--product", e2e.PRODUCT, "--device", e2e.DEVICE, "--info", info,
                    "--out", out, "--seconds", "60", "--wait", "30"]
        play_out, play_err = os.path.join(work, "play.stdout"), os.path.join(work, "play.stderr")
        with open(play_out, "wb") as so:
            play = procs.start("talvo_play", lab.exec("a", play_cmd), so, play_err)
        # The stranger starts once the stream flows on the path of the case.
        carried = e2e.file_line_until(play_err, None, play, 30, contains="established with %d " % level)
        end = time.monotonic() + 20
        while time.monotonic() < end and not (os.path.exists(out) and os.path.getsize(out) > 0):
            time.sleep(0.05)
        app = grep_first(play_err, OUTER)
        dev = grep_first(dev_err, OUTER)
        if not carried or not app or not dev or not os.path.exists(out) or os.path.getsize(out) == 0:
            problems.append("no stream on level %d to attack (established: %s, addresses: %s %s)" % (
                level, bool(carried), app and app.group(1), dev and dev.group(1)))
            return problems, diag
        diag.append("app outer %s; device outer %s, agent %s; %d bytes played when the stranger starts" % (
            app.group(1), dev.group(1), dev.group(2), os.path.getsize(out)))
        before = (e2e.stun_counters(stun) or {}).get("relay", {}).get("datagrams", 0)
        stranger = e2e.run(lab.exec("st", [tools.python, os.path.abspath(__file__), "send", "--case", name,
                                           "--agent", agent, "--app-outer", app.group(1),
                                           "--dev-agent", dev.group(2), "--dev-outer", dev.group(1),
                                           "--seconds", "3"]), timeout=30)
        diag.append("stranger: " + stranger.strip())
        after = (e2e.stun_counters(stun) or {}).get("relay", {}).get("datagrams", 0)
        diag.append("the relay delivered %d datagrams while the stranger sent" % (after - before))
        sent = int(stranger.split()[-1]) if stranger.startswith("SENT") else 0
        if after - before < sent // 2:
            problems.append("the relay delivered %d datagrams, the stranger sent %d: no attack took place" % (
                after - before, sent))

        try:
            code = play.wait(timeout=90)
        except subprocess.TimeoutExpired:
            code, _ = procs.stop(play, grace=10)
            problems.append("talvo_play did not end by itself within 90 s")
        got = e2e.parse_play(play_out)
        diag.append("talvo_play exit %s; mode %s; %s bytes; end %s; events %s" % (
            code, got["mode"], got["bytes"], got["end"], got["events"]))
        if code != 0:
            problems.append("talvo_play exited %s" % code)
        want = open(flv, "rb").read()
        have = open(out, "rb").read() if os.path.exists(out) else b""
        if have != want:
            problems.append("played %d bytes, the device's FLV has %d; first difference at byte %d%s" % (
                len(have), len(want), e2e.first_difference(have, want),
                "; the stranger's bytes are in it" if b"STRANGER" in have else ""))
        if got["mode"] != level:
            problems.append("link mode %s, expected %d" % (got["mode"], level))
        for who, path in (("talvo_play", play_err), ("talvo_device", dev_err)):
            report = e2e.sanitizer_report(path)
            if report:
                problems.append("%s: %s" % (who, report))
        return problems, diag
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        problems.append(str(e))
        return problems, diag
    finally:
        procs.stop_all()
        lab.down()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd")
    snd = sub.add_parser("send", help="(inside the stranger's namespace) send the datagrams")
    snd.add_argument("--case", choices=sorted(CASES), required=True)
    for a in ("--agent", "--app-outer", "--dev-agent", "--dev-outer"):
        snd.add_argument(a, required=True)
    snd.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--build", default="build-asan", help="the build tree with the tools")
    ap.add_argument("--play", help="talvo_play binary (default BUILD/tools/talvo_play/talvo_play)")
    ap.add_argument("--device", help="talvo_device binary (default BUILD/tools/talvo_device/talvo_device)")
    ap.add_argument("--stun", help="stun_server.py (default the build tree's copy)")
    ap.add_argument("--case", action="append", choices=sorted(CASES), help="run only these cases")
    ap.add_argument("--keep", action="store_true", help="keep the logs of passing cases too")
    args = ap.parse_args()
    if args.cmd == "send":
        return send(args)

    if os.geteuid() != 0:
        log("SKIP: the stranger test needs root (network namespaces and iptables)")
        return e2e.SKIP
    for tool in ("ip", "iptables", "ffmpeg"):
        if not shutil.which(tool):
            log("SKIP: %s is not installed (scripts/test.sh installs it)" % tool)
            return e2e.SKIP
    tools = e2e.Tools(args)
    for path in (tools.play, tools.device):
        if not os.access(path, os.X_OK):
            log("SKIP: not built: %s" % path)
            return e2e.SKIP
    e2e.sweep_stale()

    # SIGTERM (a time-out of the runner) unwinds like an exception, so the
    # namespaces and processes still go.
    def on_term(sig, frame):
        raise KeyboardInterrupt("signal %d" % sig)

    signal.signal(signal.SIGTERM, on_term)
    base = tempfile.mkdtemp(prefix="talvo-stranger-")
    keep = args.keep
    failed = 0
    try:
        flv = os.path.join(base, "device.flv")
        e2e.make_flv(flv)
        for idx, name in enumerate(args.case or sorted(CASES)):
            work = os.path.join(base, name)
            os.makedirs(work)
            log("=== %s" % name)
            problems, diag = run_case(name, tools, work, "e2e%dr%d" % (os.getpid(), idx), flv)
            for d in diag:
                log("    " + d)
            if problems:
                failed += 1
                keep = True
                log("FAIL %s:" % name)
                for p in problems:
                    log("  - " + p)
                for f in ("play.stderr", "device.stderr"):
                    log("--- %s (errors, warnings, states) ---\n%s" % (f, e2e.notable(os.path.join(work, f))))
            else:
                log("PASS %s" % name)
    except KeyboardInterrupt as e:
        log("interrupted (%s); cleaned up" % e)
        failed += 1
    finally:
        if keep:
            log("logs kept in %s" % base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
