#!/usr/bin/env python3
"""Figures of the bridge's watch on KEY local, beside `inotifywait -m -r` on
the same tree: the latency from a change to its event (p50, p99), the idle
CPU of a watch on a large tree, and the bridge's memory per watched folder.

    python3 bench/watch_figures.py BRIDGE [FILES]

BRIDGE is build-*/programs/trovanel-bridge; FILES (default 100000) the size
of the idle tree, in folders of 100. The latency includes the watch's merge
window (40 ms of quiet), which inotifywait does not have."""

from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bridge:
    def __init__(self, program: str) -> None:
        rev = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.split()
        self.p = subprocess.Popen([program, "--host", "local", "--helper-revision",
                                   rev[rev.index("helper-revision") + 1], "--persistent"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.p.stdout.readline()
        self.n = 0

    def call(self, method: str, params: dict) -> dict:
        self.n += 1
        assert self.p.stdin and self.p.stdout
        self.p.stdin.write(json.dumps({"id": str(self.n), "method": method, "params": params}) + "\n")
        self.p.stdin.flush()
        answer = json.loads(self.p.stdout.readline())
        assert answer["ok"], answer
        return answer["result"]

    def close(self) -> None:
        self.p.kill()
        self.p.wait()


def percentiles(xs: list) -> str:
    xs = sorted(xs)
    return f"p50 {statistics.median(xs) * 1000:.1f} ms, p99 {xs[int(len(xs) * 0.99) - 1] * 1000:.1f} ms"


def main() -> None:
    program = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    top = tempfile.mkdtemp(prefix="watch-figures-")
    try:
        root = os.path.join(top, "lat")
        os.makedirs(root)
        rounds = 200
        # The bridge: change, then a long poll until the event is there.
        b = Bridge(program)
        w = b.call("watch/start", {"remote_root": root})
        cursor = 0
        ours = []
        for i in range(rounds):
            t0 = time.monotonic()
            with open(os.path.join(root, f"f{i % 20}"), "w") as f:
                f.write(str(i))
            got = False
            while not got:
                r = b.call("watch/poll", {"watch_id": w["watch_id"], "after": cursor, "wait_ms": 5000})
                cursor = r["next"]
                got = bool(r["events"])
            ours.append(time.monotonic() - t0)
        b.close()
        # inotifywait on the same tree: the first line after the change.
        iw = subprocess.Popen(["inotifywait", "-m", "-r", "-q", "-e", "close_write", root],
                              stdout=subprocess.PIPE, text=True, bufsize=1)
        time.sleep(0.5)
        theirs = []
        for i in range(rounds):
            t0 = time.monotonic()
            with open(os.path.join(root, f"f{i % 20}"), "w") as f:
                f.write(str(i))
            assert iw.stdout
            iw.stdout.readline()
            theirs.append(time.monotonic() - t0)
        iw.kill()
        print(f"latency, bridge watch (KEY local): {percentiles(ours)}")
        print(f"latency, inotifywait -m -r:        {percentiles(theirs)}")

        big = os.path.join(top, "big")
        for d in range(files // 100):
            os.makedirs(os.path.join(big, f"d{d}"))
            for f in range(100):
                open(os.path.join(big, f"d{d}", f"f{f}"), "w").close()
        b = Bridge(program)
        before = rss_kib(b.p.pid)
        t0 = time.monotonic()
        w = b.call("watch/start", {"remote_root": big})
        start_s = time.monotonic() - t0
        after = rss_kib(b.p.pid)
        folders = w["watched_folders"] + w["scanned_folders"]
        c0, t0 = cpu_s(b.p.pid), time.monotonic()
        time.sleep(60)
        idle = (cpu_s(b.p.pid) - c0) / (time.monotonic() - t0) * 100
        print(f"watch/start on {files} files in {folders} folders: {start_s * 1000:.0f} ms, "
              f"mode {w['mode']}; memory {(after - before)} KiB "
              f"({(after - before) * 1024 / folders:.0f} bytes per folder, entries included)")
        print(f"idle CPU over 60 s: {idle:.3f}% of one core")
        b.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
