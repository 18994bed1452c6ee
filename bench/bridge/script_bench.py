#!/usr/bin/env python3
"""The script inside Resolve as the peer of the real helper, today's and
this tree's side by side in one run: each joined script runs under LuaJIT
against the stub Resolve (tests/resolve/run_with_stub.lua) and answers
"resolve.ping" (median of PINGS), "resolve.context" of a 5,000-item
timeline (median of CONTEXTS; it comes in chunks) and then sits idle,
its processor time over IDLE seconds read from /proc/<pid>/stat.

Bars: ping at most 10 ms at the median, the 5,000-item context at most
300 ms, the idle script at most 1 % of one processor."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_bench import Helper, free_port, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_secs(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run_script(name, script, args, helper_bin, runner):
    home = tempfile.mkdtemp(prefix="brimvale-script-bench-")
    helper = proc = None
    try:
        helper = Helper(helper_bin, home, free_port())
        profiles = os.path.join(home, ".local/share/DaVinciResolve/Fusion/Profiles")
        control = os.path.join(home, "control.json")
        out = open(os.path.join(home, "script.out"), "w+")
        proc = subprocess.Popen(["luajit", runner, "--script", script, "--profiles", profiles,
                                 "--control", control, "--media-dir", os.path.join(home, "media"),
                                 "--resolve", args.profile],
                                env=dict(os.environ, HOME=home), stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: "; helper " in open(out.name).read())
        for _ in range(5):
            helper.rpc("resolve.ping", {})

        pings = []
        for _ in range(args.pings):
            t0 = time.perf_counter()
            helper.rpc("resolve.ping", {})
            pings.append((time.perf_counter() - t0) * 1000.0)

        with open(control + ".tmp", "w") as f:
            json.dump({"items": 5000}, f)
        os.replace(control + ".tmp", control)
        contexts = []
        for _ in range(args.contexts):
            t0 = time.perf_counter()
            result = helper.rpc("resolve.context", {})
            contexts.append((time.perf_counter() - t0) * 1000.0)
            items = result["timeline"]["tracks"]["video"][0]["items"]
            if len(items) != 5002:
                raise SystemExit("%s: %d items" % (name, len(items)))

        time.sleep(args.settle)  # past the quick poll that follows a request
        c0, t0 = cpu_secs(proc.pid), time.monotonic()
        time.sleep(args.idle)
        idle = (cpu_secs(proc.pid) - c0) / (time.monotonic() - t0) * 100.0
        return statistics.median(pings), statistics.median(contexts), idle
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if helper is not None:
            helper.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--runner", required=True, help="tests/resolve/run_with_stub.lua")
    ap.add_argument("--script", action="append", required=True, metavar="NAME=FILE")
    ap.add_argument("--profile", default="free-19.1", help="the stub's Resolve profile")
    ap.add_argument("--pings", type=int, default=40)
    ap.add_argument("--contexts", type=int, default=5)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--settle", type=float, default=4.0)
    args = ap.parse_args()

    rows = []
    for entry in args.script:
        name, path = entry.split("=", 1)
        rows.append((name,) + run_script(name, path, args, args.helper, args.runner))

    print("The script inside Resolve under the stub (%s), with the real helper: %d pings, %d contexts of "
          "5,000 items, %.0f s idle" % (args.profile, args.pings, args.contexts, args.idle))
    print("%-10s %16s %22s %16s" % ("script", "ping median ms", "5,000-item context ms", "idle % of a CPU"))
    for name, ping, context, idle in rows:
        print("%-10s %16.2f %22.1f %16.2f" % (name, ping, context, idle))
    name, ping, context, idle = rows[-1]
    ok = ping <= 10.0 and context <= 300.0 and idle <= 1.0
    print("bar (%s): ping <= 10 ms, context <= 300 ms, idle <= 1 %%: %s" % (name, "met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
