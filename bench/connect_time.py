#!/usr/bin/env python3
"""Connect time: from the app's startService to the first stream byte the
player reads from the local proxy, and to the moment the stream runs on the
punched path, across the NATs of the end-to-end matrix (root only).

    sudo python3 bench/connect_time.py --build build-rel            # 10 runs per row
    sudo python3 bench/connect_time.py --build build-rel --runs 3 --row prc-prc

Rows: open (no NAT: direct), prc-prc (port-restricted both sides: punched),
sym-sym (symmetric both sides: relayed). Each run builds the row's namespaces
afresh (e2e.py's Lab), starts the STUN/relay server and a talvo_device that
already knows its NAT type, then one talvo_play. Times are talvo_play's own
(its t= values count from the start call; library log lines carry "+ms").

Printed per row: median and worst of
    ready      startService -> message 1004
    nat        startService -> the app knows its NAT type ("myself nattype")
    first      startService -> first stream byte at the player
    direct     startService -> link mode 62 (the punched path carries the stream)
    direct-nat link mode 62 after the NAT type was known (the punch's own time)
    first-nat  relayed row: first byte after the NAT type was known (the relay's own time)
and each row's medians as a ratio to the no-NAT row's of the same run.
Exit: 0 every run gave a first byte, 1 otherwise, 77 skipped.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e  # noqa: E402  the namespace builder and the row recipes

ROWS = ("open", "prc-prc", "sym-sym")
NATTYPE = re.compile(r"^\+(\d+) .*myself nattype")


def one_run(row, tools, work, tag, flv, seconds):
    """The run's times in ms (missing keys: did not happen), and its problems."""
    lab = e2e.Lab(tag, row.app, row.dev)
    procs = e2e.Procs()
    times, problems = {}, []
    try:
        lab.up()
        stun, ports = e2e.start_stun(lab, procs, tools, work)
        p1 = ports[0]
        dev_cmd = [tools.device, "--server", "%s:%d" % (e2e.SRV1, p1), "--server", "%s:%d" % (e2e.SRV2, p1),
                   "--product", e2e.PRODUCT, "--device", e2e.DEVICE, "--flv", flv, "--rate", str(row.rate)]
        dev_out = os.path.join(work, "device.stdout")
        with open(dev_out, "wb") as so:
            device = procs.start("talvo_device", lab.exec("d", dev_cmd), so, os.path.join(work, "device.stderr"))
        info_line = e2e.file_line_until(dev_out, "INFO ", device, 30)
        if not info_line:
            return times, ["talvo_device printed no INFO line"]
        # A camera is up long before an app calls: it knows its NAT type by then.
        if not e2e.file_line_until(os.path.join(work, "device.stderr"), None, device, 30, contains="myself nattype"):
            return times, ["talvo_device learnt no NAT type"]
        play_cmd = [tools.play, "--server", "%s:%d" % (e2e.SRV1, p1), "--product", e2e.PRODUCT,
                    "--device", e2e.DEVICE, "--seconds", str(seconds), "--wait", "30",
                    "--info", info_line[len("INFO "):].strip()]
        play_out = os.path.join(work, "play.stdout")
        with open(play_out, "wb") as so:
            play = procs.start("talvo_play", lab.exec("a", play_cmd), so, os.path.join(work, "play.stderr"))
            try:
                play.wait(timeout=seconds + 60)
            except subprocess.TimeoutExpired:
                procs.stop(play, grace=5)
                problems.append("talvo_play did not end")
        got = e2e.parse_play(play_out)
        for line in got["lines"]:
            m = re.match(r"^READY t=(\d+)", line)
            if m:
                times["ready"] = int(m.group(1))
            m = re.match(r"^LINK 62 t=(\d+)", line)
            if m and "direct" not in times:
                times["direct"] = int(m.group(1))
        fb = got["timing"].get("first_byte_at_ms", -1)
        if fb >= 0:
            times["first"] = fb
        else:
            problems.append("no stream byte (end %s)" % got["end"])
        with open(os.path.join(work, "play.stderr"), "rb") as f:
            for raw in f:
                m = NATTYPE.match(raw.decode("utf-8", "replace"))
                if m:
                    times["nat"] = int(m.group(1))
                    break
        # The relay's own time, and the punch's own time, once the NAT type is known.
        if row.modes == {63} and "first" in times and "nat" in times:
            times["first-nat"] = times["first"] - times["nat"]
        if "direct" in times and "nat" in times:
            times["direct-nat"] = times["direct"] - times["nat"]
        return times, problems
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        return times, problems + [str(e)]
    finally:
        procs.stop_all()
        lab.down()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-rel", help="the build tree with the tools (default build-rel)")
    ap.add_argument("--row", action="append", choices=ROWS, help="only these rows (default all three)")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=12,
                    help="how long a player of the punched row reads, so that the hole can take over (default 12)")
    ap.add_argument("--keep", action="store_true", help="keep the logs of every run")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP: the connect-time benchmark needs root (network namespaces and iptables)")
        return e2e.SKIP
    for tool in ("ip", "iptables", "ffmpeg"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return e2e.SKIP
    args.play = args.device = args.stun = None
    tools = e2e.Tools(args)
    for path in (tools.play, tools.device):
        if not os.access(path, os.X_OK):
            print("SKIP: not built: %s" % path)
            return e2e.SKIP
    e2e.sweep_stale()

    def on_term(sig, frame):
        raise KeyboardInterrupt("signal %d" % sig)

    signal.signal(signal.SIGTERM, on_term)
    base = tempfile.mkdtemp(prefix="talvo-connect-")
    flv = os.path.join(base, "device.flv")
    e2e.make_flv(flv)
    failed = 0
    summary = []
    try:
        for name in args.row or ROWS:
            row = next(r for r in e2e.ROWS if r.name == name)
            # A slow stream still runs when the punched path takes over.
            row.rate = e2e.SLOW_RATE
            runs = []
            for i in range(args.runs):
                work = os.path.join(base, "%s-%d" % (name, i))
                os.makedirs(work)
                times, problems = one_run(row, tools, work, "e2e%dr%d" % (os.getpid(), len(summary) * 100 + i),
                                          flv, args.seconds if name == "prc-prc" else 3)
                failed += bool(problems)
                runs.append(times)
                print("%-8s run %2d  %s%s" % (name, i + 1, "  ".join("%s %d" % kv for kv in sorted(times.items())),
                                              ("  PROBLEM " + "; ".join(problems)) if problems else ""), flush=True)
                if not problems and not args.keep:
                    shutil.rmtree(work, ignore_errors=True)
            summary.append((name, runs))
    except KeyboardInterrupt as e:
        print("interrupted (%s)" % e)
        failed += 1
    finally:
        print("\n%-8s %-10s %6s %8s %8s  (ms, %s runs)" % ("row", "measure", "runs", "median", "worst", args.runs))
        for name, runs in summary:
            for key in ("ready", "nat", "first", "direct", "direct-nat", "first-nat"):
                vals = [r[key] for r in runs if key in r]
                if not vals:
                    continue
                # worst: the largest time; a run without the event counts as missing
                print("%-8s %-10s %3d/%-2d %8.0f %8d" % (name, key, len(vals), len(runs), statistics.median(vals),
                                                         max(vals)))
        # Side by side in this run: each row against the no-NAT row.
        medians = {(name, key): statistics.median([r[key] for r in runs if key in r])
                   for name, runs in summary for key in ("first", "direct") if any(key in r for r in runs)}
        for name, _ in summary:
            for key in ("first", "direct"):
                base_ms, ms = medians.get(("open", key)), medians.get((name, key))
                if name != "open" and base_ms and ms is not None:
                    print("%-8s %-10s %.1fx the no-NAT row's median" % (name, key, ms / base_ms))
        if failed or args.keep:
            print("logs kept in %s" % base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
