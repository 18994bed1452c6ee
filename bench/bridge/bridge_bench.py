#!/usr/bin/env python3
"""Round trips of "resolve.ping" and of a 50-chunk answer through the helper,
compared with the same simulated peer driven directly through its files
(a client that writes request.lua and watches Fusion.prefs itself) and with
the peer's own time per answer (from seeing a request to having saved the
answer, as it logs it)."""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.01)
    raise SystemExit("timed out waiting")


class Helper:
    def __init__(self, binary, home, port):
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "BRIMVALE_HELPER_PORT": str(port)}
        self.port = port
        self.proc = subprocess.Popen([binary, "--no-browser"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(self._ping)
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("GET", "/open", headers={"Host": "127.0.0.1:%d" % port})
        loc = c.getresponse().getheader("Location")
        self.token = loc.split("token=", 1)[1]

    def _ping(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            c.request("GET", "/ping", headers={"Host": "127.0.0.1:%d" % self.port})
            return c.getresponse().status == 200
        except OSError:
            return False

    def rpc(self, method, params):
        body = json.dumps({"method": method, "params": params})
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("POST", "/rpc", body=body, headers={
            "Host": "127.0.0.1:%d" % self.port, "x-brimvale-token": self.token,
            "Content-Type": "application/json"})
        reply = json.loads(c.getresponse().read())
        if not reply.get("ok"):
            raise SystemExit("rpc failed: %r" % reply)
        return reply["result"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class DirectClient:
    """Talks to the peer the way the helper does, in Python."""

    RESPONSE = re.compile(r'Response = "([^"]*)"')

    def __init__(self, bridge_dir, prefs, session):
        self.bridge_dir = bridge_dir
        self.prefs = prefs
        self.session = session

    def exchange(self, op, params, rid=None):
        rid = rid or os.urandom(8).hex()
        text = json.dumps(params, separators=(",", ":"), sort_keys=True)
        level = 1
        while ("]" + "=" * level + "]") in text:
            level += 1
        eq = "=" * level
        req = 'return { id = "%s", session = "%s", time = %d, op = "%s", json = [%s[%s]%s] }\n' % (
            rid, self.session, int(time.time()), op, eq, text, eq)
        tmp = os.path.join(self.bridge_dir, "request.lua.tmp")
        with open(tmp, "w") as f:
            f.write(req)
        os.replace(tmp, os.path.join(self.bridge_dir, "request.lua"))
        last = None
        while True:
            try:
                st = os.stat(self.prefs)
                stamp = (st.st_mtime_ns, st.st_ino, st.st_size)
            except OSError:
                stamp = None
            if stamp != last:
                last = stamp
                with open(self.prefs, encoding="utf-8") as f:
                    m = self.RESPONSE.search(f.read())
                if m and m.group(1).startswith(rid + ":"):
                    return json.loads(bytes.fromhex(m.group(1)[len(rid) + 1:]).decode())
            time.sleep(0.0001)

    def call_chunked(self, op, params):
        first = os.urandom(8).hex()
        answer = self.exchange(op, params, first)
        n = int(answer.get("chunks", 0))
        text = "".join(self.exchange("chunk", {"index": k, "of": first}).get("part", "")
                       for k in range(1, n + 1))
        return json.loads(text)


def stats(samples):
    s = sorted(samples)
    p99 = s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]
    return statistics.median(s), p99


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("pings", nargs="?", type=int, default=300)
    ap.add_argument("chunked", nargs="?", type=int, default=20)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="brimvale-bridge-bench-")
    sim = None
    helper = None
    try:
        port = free_port()
        helper = Helper(args.helper, home, port)
        bridge_dir = os.path.join(home, ".local/share/Brimvale/Resolve/bridge")
        profiles = os.path.join(home, ".local/share/DaVinciResolve/Fusion/Profiles")
        prefs = os.path.join(profiles, "Default", "Fusion.prefs")
        log = os.path.join(home, "sim.log")
        control = os.path.join(home, "control.json")
        sim = subprocess.Popen([sys.executable, args.sim, "--profiles", profiles, "--session", "bench",
                                "--bridge-dir", bridge_dir, "--no-announce-dir", "--log", log,
                                "--control", control, "--poll-ms", "0.2",
                                "--media-dir", os.path.join(home, "media"), "--media-seconds", "0.1"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sim.stdout.readline()
        direct = DirectClient(bridge_dir, prefs, "bench")

        def peer_times(since):
            out = []
            with open(log) as f:
                for line in f.readlines()[since:]:
                    e = json.loads(line)
                    if "peerMs" in e:
                        out.append(e["peerMs"])
            return out

        def log_len():
            with open(log) as f:
                return len(f.readlines())

        # Warm up both paths.
        for _ in range(10):
            helper.rpc("resolve.ping", {})
            direct.exchange("ping", {})

        results = []

        def measure(name, fn, runs, exchanges):
            mark = log_len()
            times = []
            for _ in range(runs):
                t0 = time.perf_counter()
                fn()
                times.append((time.perf_counter() - t0) * 1000.0)
            med, p99 = stats(times)
            peer = peer_times(mark)
            pmed = statistics.median(peer) * exchanges if peer else float("nan")
            results.append((name, med, p99, pmed, exchanges))
            return med

        payload = {"text": "x" * 50000}
        h_ping = measure("resolve.ping via helper", lambda: helper.rpc("resolve.ping", {}), args.pings, 1)
        d_ping = measure("ping, direct file client", lambda: direct.exchange("ping", {}), args.pings, 1)
        with open(control + ".tmp", "w") as f:
            json.dump({"echo": {"chunks": 50}}, f)
        os.replace(control + ".tmp", control)
        h_chunk = measure("50-chunk answer via helper", lambda: helper.rpc("resolve.echo", payload),
                          args.chunked, 51)
        d_chunk = measure("50-chunk answer, direct client", lambda: direct.call_chunked("echo", payload),
                          args.chunked, 51)

        print("Bridge round trips against the simulated Resolve (%d pings, %d chunked calls)"
              % (args.pings, args.chunked))
        print("%-34s %10s %10s %16s" % ("", "median ms", "p99 ms", "peer's own ms"))
        for name, med, p99, pmed, _ in results:
            print("%-34s %10.2f %10.2f %16.2f" % (name, med, p99, pmed))
        add_ping = h_ping - d_ping
        add_chunk = (h_chunk - d_chunk) / 51
        print()
        print("helper adds per exchange (median, vs the direct client): ping %.2f ms, "
              "chunked %.2f ms per exchange" % (add_ping, add_chunk))
        over_peer_ping = results[0][1] - results[0][3]
        over_peer_chunk = (results[2][1] - results[2][3]) / 51
        print("helper round trip minus the peer's own time (median): ping %.2f ms, "
              "chunked %.2f ms per exchange (HTTP, request file, wake-up and the peer's poll)"
              % (over_peer_ping, over_peer_chunk))
        ok = add_ping <= 2.0 and add_chunk <= 2.0
        print("bar: at most 2 ms per exchange at the median: %s" % ("met" if ok else "NOT met"))
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait()
        if helper is not None:
            helper.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
