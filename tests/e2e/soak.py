#!/usr/bin/env python3
"""Soak of the whole road (root): in the end-to-end namespaces (e2e.py), a
talvo_device streams a long FLV to talvo_play through the library for
--minutes, while the app sends a synchronous command every --command-every
seconds and uploads voice; the app router drops --loss of the packets it
forwards (iptables -m statistic) and holds --reorder of them --reorder-ms
long in a netfilter queue (reorder.py), so they arrive behind later ones.

At the end: the played bytes equal the device's file, every command got its
own reply and reached the device once, the voice the device deciphered is the
voice the app sent, and the app's resident memory in the last minute is
within --rss-tolerance of the first minute (VmRSS sampled every second).

    sudo python3 tests/e2e/soak.py --build build-rel --minutes 10
    sudo python3 tests/e2e/soak.py --build build --minutes 1     # the CTest (label soak)

Exit: 0 passed, 1 failed, 77 skipped (not root, tools missing).
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the namespace builder and the process helpers)

QUEUE = 7


def log(msg):
    print(msg, flush=True)


def make_long_flv(path, seconds, kbps):
    """A test-pattern FLV of that many seconds, its video at about kbps (the
    noise keeps the encoder from going far below)."""
    encoders = e2e.run(["ffmpeg", "-hide_banner", "-encoders"], timeout=30, check=False)
    vcodec = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30"] \
        if " libx264 " in encoders else ["-c:v", "flv1"]
    acodec = ["-c:a", "aac", "-b:a", "32k"] if " aac " in encoders else ["-c:a", "libmp3lame", "-b:a", "32k"]
    e2e.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
             "-t", str(seconds), "-vf", "noise=alls=24:allf=t"] + vcodec + ["-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps,
                                                 "-bufsize", "%dk" % (2 * kbps)] + acodec +
            ["-f", "flv", path], timeout=max(120, seconds))


def voice_bytes(n):
    """What talvo_play's voice_byte() gives for bytes 0..n-1."""
    return bytes(((i * 7) + (i >> 11)) & 0xff for i in range(n))


class RssSampler(threading.Thread):
    def __init__(self, pid, t0):
        super().__init__(daemon=True)
        self.pid, self.t0, self.samples, self.done = pid, t0, [], threading.Event()

    def run(self):
        path = "/proc/%d/status" % self.pid
        while not self.done.wait(1.0):
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.samples.append((time.monotonic() - self.t0, int(line.split()[1])))
                            break
            except OSError:
                return


def impair(lab, loss, reorder):
    """Counting, dropping and queueing rules on the app router, both ways."""
    ipt = ["ip", "netns", "exec", lab.ns["ar"], "iptables", "-w"]
    rules = [ipt + ["-I", "FORWARD", "1"]]  # counts everything forwarded
    if loss > 0:
        rules.append(ipt + ["-I", "FORWARD", "2", "-m", "statistic", "--mode", "random", "--probability",
                            str(loss), "-j", "DROP"])
    if reorder > 0:
        rules.append(ipt + ["-I", "FORWARD", str(len(rules) + 1), "-m", "statistic", "--mode", "random",
                            "--probability", str(reorder), "-j", "NFQUEUE", "--queue-num", str(QUEUE),
                            "--queue-bypass"])
    for r in rules:
        e2e.run(r)


def forward_counters(lab):
    """(forwarded, dropped, queued) packets of the impairment rules."""
    out = e2e.run(["ip", "netns", "exec", lab.ns["ar"], "iptables", "-w", "-L", "FORWARD", "-n", "-v", "-x"],
                  check=False)
    total = dropped = queued = 0
    rows = [l.split() for l in out.splitlines()[2:] if l.strip()]
    for i, r in enumerate(rows):
        if i == 0:
            total = int(r[0])
        elif "statistic" in " ".join(r) and r[2] == "DROP":
            dropped = int(r[0])
        elif r[2] == "NFQUEUE":
            queued = int(r[0])
    return total, dropped, queued


def device_commands(path):
    """The sequence numbers of the commands the device answered, in order."""
    seqs = []
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace")
            if "command#" in line and ": reply " in line:
                m = re.search(r'"seq":(\d+)', line)
                if m:
                    seqs.append(int(m.group(1)))
    return seqs


def device_voice(path):
    """(bytes, md5, ended) of each voice upload the device saw end."""
    out = []
    pat = re.compile(r"voice#\S*: (end|aborted after),? (\d+) bytes in \d+ pieces \([^,]*, md5 ([0-9a-f]+)")
    with open(path, "rb") as f:
        for raw in f:
            m = pat.search(raw.decode("utf-8", "replace"))
            if m:
                out.append((int(m.group(2)), m.group(3), m.group(1) == "end"))
    return out


def play_lines(path, prefix):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [l.rstrip("\n") for l in f if l.startswith(prefix)]


def kv(line):
    return dict(x.split("=", 1) for x in line.split()[1:] if "=" in x)


def soak(args, tools, work, flv):
    problems, figures = [], []
    tag = "e2e%dsoak" % os.getpid()
    lab = e2e.Lab(tag, args.app_nat, args.dev_nat)
    procs = e2e.Procs()
    duration = int(args.minutes * 60)
    size = os.path.getsize(flv)
    rate = max(1, -(-size // duration))
    try:
        lab.up()
        stun, ports = e2e.start_stun(lab, procs, tools, work)
        p1 = ports[0]
        dev_cmd = [tools.device, "--server", "%s:%d" % (e2e.SRV1, p1), "--server", "%s:%d" % (e2e.SRV2, p1),
                   "--product", e2e.PRODUCT, "--device", e2e.DEVICE, "--flv", flv, "--rate", str(rate)]
        dev_out, dev_err = os.path.join(work, "device.stdout"), os.path.join(work, "device.stderr")
        with open(dev_out, "wb") as so:
            device = procs.start("talvo_device", lab.exec("d", dev_cmd), so, dev_err)
        info_line = e2e.file_line_until(dev_out, "INFO ", device, 30)
        if not info_line or not e2e.file_line_until(dev_err, None, device, 30, contains="myself nattype"):
            problems.append("talvo_device did not get ready (INFO line and NAT type) within 30 s")
            return problems, figures
        info = info_line[len("INFO "):].strip()

        # The path is impaired from the app's first packet on: detection,
        # punching and the relay go through it too.
        queue = None
        if args.reorder > 0:
            queue = procs.start("reorder", lab.exec("ar", [tools.python, os.path.join(
                os.path.dirname(os.path.abspath(__file__)), "reorder.py"), "--queue", str(QUEUE), "--delay-ms",
                str(args.reorder_ms)]), subprocess.PIPE, os.path.join(work, "reorder.stderr"), stdin=subprocess.PIPE)
            if not e2e.read_line_until(queue, "READY", 10):
                problems.append("reorder.py did not bind its queue:\n" + e2e.tail(os.path.join(work, "reorder.stderr")))
                return problems, figures
        impair(lab, args.loss, args.reorder)

        out = os.path.join(work, "played.flv")
        play_cmd = [tools.play, "--server", "%s:%d" % (e2e.SRV1, p1), "--product", e2e.PRODUCT, "--device",
                    e2e.DEVICE, "--info", info, "--out", out, "--seconds", str(duration + 240), "--wait", "60",
                    "--command-every", str(args.command_every), "--voice", str(args.voice)]
        if args.service:
            play_cmd.append("--service")
        play_out, play_err = os.path.join(work, "play.stdout"), os.path.join(work, "play.stderr")
        log("    stream %d bytes at %d B/s (%d s), loss %.1f%%, reorder %.1f%% by %d ms, NAT %s/%s" % (
            size, rate, duration, args.loss * 100, args.reorder * 100, args.reorder_ms, args.app_nat, args.dev_nat))
        limit = duration + 240 + 60 + 60
        # ASan keeps up to 256 MB of freed memory in its quarantine by design,
        # which would pass for growth; a small one still catches reuse.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(x for x in (env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4") if x)
        with open(play_out, "wb") as so:
            t0 = time.monotonic()
            play = procs.start("talvo_play", lab.exec("a", play_cmd), so, play_err, env=env)
            sampler = RssSampler(play.pid, t0)
            sampler.start()
            try:
                code = play.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                code, _ = procs.stop(play, grace=10)
                problems.append("talvo_play did not end by itself within %d s" % limit)
            sampler.done.set()
            sampler.join()
        took = time.monotonic() - t0
        got = e2e.parse_play(play_out)
        figures.append("talvo_play exit %s after %.0f s; mode %s; %s bytes; end %s" % (
            code, took, got["mode"], got["bytes"], got["end"]))
        if code != 0:
            problems.append("talvo_play exited %s" % code)
        for name, path in (("talvo_play", play_err), ("talvo_device", dev_err)):
            report = e2e.sanitizer_report(path)
            if report:
                problems.append("%s: %s" % (name, report))

        # The stream, byte for byte.
        want = open(flv, "rb").read()
        have = open(out, "rb").read() if os.path.exists(out) else b""
        if have != want:
            problems.append("played %d bytes, the device's FLV has %d; first difference at byte %d" % (
                len(have), len(want), e2e.first_difference(have, want)))
        else:
            figures.append("stream: %d bytes exact (sha256 %s)" % (len(have), hashlib.sha256(have).hexdigest()[:16]))

        # The commands: each answered with its own reply, each seen once by the device.
        timing = got["timing"]
        stream_s = (timing.get("done_ms", 0)) / 1000.0
        cmds = [kv(l) for l in play_lines(play_out, "COMMAND ")]
        bad = [c for c in cmds if c.get("ok") != "1"]
        seqs = [int(c["seq"]) for c in cmds]
        expected = int(stream_s // args.command_every)
        lat = sorted(int(c["ms"]) for c in cmds if c.get("ok") == "1")
        figures.append("commands: %d sent, %d answered right, expected about %d; latency ms median %s, max %s" % (
            len(cmds), len(cmds) - len(bad), expected, lat[len(lat) // 2] if lat else "-", lat[-1] if lat else "-"))
        if bad:
            problems.append("%d commands failed or were misanswered: %s" % (len(bad), bad[:5]))
        if seqs != list(range(1, len(seqs) + 1)):
            problems.append("command sequence numbers out of order: %s" % seqs)
        if len(cmds) < expected - 1:
            problems.append("only %d commands in a %.0f s stream" % (len(cmds), stream_s))
        at_device = device_commands(dev_err)
        if sorted(at_device) != seqs:
            problems.append("the device answered commands %s, the app sent %s" % (at_device, seqs))

        # The voice: what the device deciphered is what the app sent.
        voice = [kv(l) for l in play_lines(play_out, "VOICE ")]
        uploads = device_voice(dev_err)
        if args.voice:
            sent = int(voice[0]["sent"]) if voice else 0
            figures.append("voice: app sent %d bytes (%s refused); device uploads (bytes, ended) %s" % (
                sent, voice[0].get("refused") if voice else "-", [(b, e) for b, _, e in uploads]))
            if sent < args.voice * stream_s / 2:
                problems.append("the app sent only %d bytes of voice in %.0f s" % (sent, stream_s))
            if len(uploads) != 1:
                problems.append("the device saw %d voice uploads end, expected 1" % len(uploads))
            elif uploads[0][0] != sent or uploads[0][1] != hashlib.md5(voice_bytes(sent)).hexdigest():
                problems.append("the device deciphered %d bytes (md5 %s) of the %d the app sent (md5 %s)" % (
                    uploads[0][0], uploads[0][1], sent, hashlib.md5(voice_bytes(sent)).hexdigest()))

        # Memory: the largest resident size of the first and of the last
        # minute of the stream (a third of it when shorter than three minutes).
        start_s = (timing.get("request_ms", 0)) / 1000.0
        end_s = start_s + stream_s
        window = min(60.0, (end_s - start_s) / 3)
        first = [r for t, r in sampler.samples if start_s <= t <= start_s + window]
        last = [r for t, r in sampler.samples if end_s - window <= t <= end_s]
        if not first or not last:
            problems.append("too few memory samples (%d)" % len(sampler.samples))
        else:
            ratio = max(last) / max(first)
            figures.append("RSS kB: first %.0f s max %d mean %d, last %.0f s max %d mean %d; ratio %.3f "
                           "(%d samples)" % (window, max(first), sum(first) // len(first), window, max(last),
                                             sum(last) // len(last), ratio, len(sampler.samples)))
            if ratio > 1 + args.rss_tolerance:
                problems.append("RSS grew by %.1f%% from the first to the last %.0f s" % ((ratio - 1) * 100, window))

        total, dropped, queued = forward_counters(lab)
        qstats = None
        if queue is not None:
            try:
                queue.stdin.write(b"stats\n")
                queue.stdin.flush()
                line = e2e.read_line_until(queue, "STATS", 5)
                qstats = json.loads(line[len("STATS"):]) if line else None
            except (OSError, ValueError):
                qstats = None
        figures.append("app router forwarded %d packets, dropped %d (%.2f%%), held back %d (%.2f%%); queue %s" % (
            total, dropped, 100.0 * dropped / max(1, total), queued, 100.0 * queued / max(1, total), qstats))
        relay = (e2e.stun_counters(stun) or {}).get("relay")
        figures.append("relay carried %s" % (json.dumps(relay) if relay else "nothing"))
        dcode, by_itself = procs.stop(device, grace=10)
        if not by_itself or dcode != 0:
            problems.append("talvo_device ended with %s on SIGTERM (by itself: %s)" % (dcode, by_itself))
        return problems, figures
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        problems.append(str(e))
        return problems, figures
    finally:
        procs.stop_all()
        lab.down()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-asan", help="the build tree with the tools")
    ap.add_argument("--play", help="talvo_play binary (default BUILD/tools/talvo_play/talvo_play)")
    ap.add_argument("--device", help="talvo_device binary (default BUILD/tools/talvo_device/talvo_device)")
    ap.add_argument("--stun", help="stun_server.py (default the build tree's copy)")
    ap.add_argument("--minutes", type=float, default=10, help="length of the stream (default 10)")
    ap.add_argument("--loss", type=float, default=0.05, help="share of packets dropped (default 0.05)")
    ap.add_argument("--reorder", type=float, default=0.01, help="share of packets held back (default 0.01)")
    ap.add_argument("--reorder-ms", type=int, default=40, help="how long they are held (default 40)")
    ap.add_argument("--video-kbps", type=int, default=200,
                    help="the FLV's video bit rate (default 200, a camera's sub-stream)")
    ap.add_argument("--command-every", type=int, default=10, help="seconds between commands (default 10)")
    ap.add_argument("--voice", type=int, default=4000, help="voice bytes per second (default 4000, 0: none)")
    ap.add_argument("--app-nat", default="port-restricted", choices=e2e.NATS)
    ap.add_argument("--dev-nat", default="port-restricted", choices=e2e.NATS)
    ap.add_argument("--service", action="store_true",
                    help="the stream through the library's own stream service instead of the proxy URL")
    ap.add_argument("--rss-tolerance", type=float, default=0.10)
    ap.add_argument("--keep", action="store_true", help="keep the logs of a passing run too")
    args = ap.parse_args()

    if os.geteuid() != 0:
        log("SKIP: the soak needs root (network namespaces and iptables)")
        return e2e.SKIP
    for tool in ("ip", "iptables", "ffmpeg"):
        if not shutil.which(tool):
            log("SKIP: %s is not installed" % tool)
            return e2e.SKIP
    tools = e2e.Tools(args)
    for p in (tools.play, tools.device):
        if not os.access(p, os.X_OK):
            log("FAIL: not built: %s" % p)
            return 1
    e2e.sweep_stale()

    def on_term(sig, frame):
        raise KeyboardInterrupt("signal %d" % sig)

    signal.signal(signal.SIGTERM, on_term)
    base = tempfile.mkdtemp(prefix="talvo-soak-")
    keep = args.keep
    failed = 1
    try:
        flv = os.path.join(base, "device.flv")
        make_long_flv(flv, int(args.minutes * 60), args.video_kbps)
        log("=== soak, %.1f min" % args.minutes)
        problems, figures = soak(args, tools, base, flv)
        for f in figures:
            log("    " + f)
        if problems:
            keep = True
            log("FAIL soak:")
            for p in problems:
                log("  - " + p.replace("\n", "\n    "))
            for f in ("play.stderr", "device.stderr"):
                path = os.path.join(base, f)
                if os.path.exists(path):
                    log("--- %s (errors, warnings, states) ---\n%s" % (f, e2e.notable(path)))
            log("--- play.stdout (tail) ---\n%s" % e2e.tail(os.path.join(base, "play.stdout"), 60))
        else:
            failed = 0
            log("PASS soak")
    except KeyboardInterrupt as e:
        log("interrupted (%s); cleaned up" % e)
    finally:
        if keep:
            log("logs kept in %s" % base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    log("%d passed, %d failed" % (1 - failed, failed))
    return failed


if __name__ == "__main__":
    sys.exit(main())
