#!/usr/bin/env python3
"""Runs restart_cycles against a simulated device on loopback: the STUN/relay
server on 127.0.0.1 and 127.0.0.2, talvo_device streaming a paced file, then
the C app's start / stream / stop cycles. Everything it starts, it stops.

    restart_cycles.py --program build/tests/restart_cycles --device build/tools/talvo_device/talvo_device \
                      --stun tools/stun_server/stun_server.py [-- restart_cycles options]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402  (process helpers)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--stun", required=True)
    ap.add_argument("--timeout", type=int, default=1500, help="seconds the cycles may take in all")
    ap.add_argument("--flv-bytes", type=int, default=600000, help="length of the device's stream")
    ap.add_argument("rest", nargs=argparse.REMAINDER, help="options for restart_cycles (after --)")
    args = ap.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest

    work = tempfile.mkdtemp(prefix="talvo-restart-")
    procs = e2e.Procs()
    code = 1
    try:
        stun = procs.start("stun_server", [sys.executable, args.stun, "--relay", "--ip", "127.0.0.1", "--ip",
                                           "127.0.0.2"], subprocess.PIPE, os.path.join(work, "stun.stderr"),
                           stdin=subprocess.PIPE)
        line = e2e.read_line_until(stun, "READY", 10)
        if not line:
            print("FAIL: the STUN server did not start:\n" + e2e.tail(os.path.join(work, "stun.stderr")))
            return 1
        port = __import__("json").loads(line[len("READY"):])["ports"][0]
        # By default a stream longer than any cycle reads: an FLV head and noise.
        flv = os.path.join(work, "stream.flv")
        rng = random.Random(7)
        with open(flv, "wb") as f:
            f.write(b"FLV\x01\x05\x00\x00\x00\x09" + bytes(rng.getrandbits(8) for _ in range(args.flv_bytes)))
        dev_out, dev_err = os.path.join(work, "device.stdout"), os.path.join(work, "device.stderr")
        with open(dev_out, "wb") as so:
            device = procs.start("talvo_device", [args.device, "--server", "127.0.0.1:%d" % port, "--server",
                                                  "127.0.0.2:%d" % port, "--product", "RSTRT1", "--device",
                                                  "cam-restart", "--flv", flv, "--rate", "200000"], so, dev_err)
        info = e2e.file_line_until(dev_out, "INFO ", device, 30)
        if not info or not e2e.file_line_until(dev_err, None, device, 30, contains="myself nattype"):
            print("FAIL: the device did not get ready:\n" + e2e.tail(dev_err))
            return 1
        cmd = [args.program, "--server", "127.0.0.1:%d" % port, "--product", "RSTRT1", "--device", "cam-restart",
               "--info", info[len("INFO "):].strip()] + rest
        # ASan keeps up to 256 MB of freed memory in its quarantine by design,
        # which would pass for growth here; a small one still catches reuse.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(x for x in (env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4") if x)
        t0 = time.monotonic()
        err_path = os.path.join(work, "cycles.stderr")
        with open(err_path, "wb") as err:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=env)
            try:
                out, _ = p.communicate(timeout=args.timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
                print("FAIL: the cycles did not end within %d s" % args.timeout)
        sys.stdout.write(out.decode("utf-8", "replace"))
        code = p.returncode
        print("cycles took %.0f s, exit %s" % (time.monotonic() - t0, code))
        if code != 0:
            print("--- restart_cycles stderr (tail) ---\n" + e2e.tail(err_path, 40))
            print("--- device stderr (tail) ---\n" + e2e.tail(dev_err, 20))
        report = e2e.sanitizer_report(err_path)
        if report:
            print("FAIL: " + report)
            code = code or 1
        return code
    finally:
        procs.stop_all()
        if code == 0:
            import shutil
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("logs kept in %s" % work)


if __name__ == "__main__":
    sys.exit(main())
