#!/usr/bin/env python3
"""Figures of the bridge's watch and of a mirror refresh, each beside its
baseline in the same run:

- the latency from a change to its event (p50, p99): the bridge's watch on
  KEY local against `inotifywait -m -r` on the same tree, and with --sshd the
  watch over a loopback SSH session against `inotifywait -m -r` run over the
  same kind of ssh connection;
- files made in new folders at once: how many the watch reports against how
  many `inotifywait -m -r` reports (over ssh with --sshd);
- the memory per watched folder (the bridge on KEY local, the helper over
  SSH) and the idle CPU of a watch on the large tree;
- a refresh of a mirror of the large tree after 1% of its files changed,
  against a full `mirror` into an empty folder (goal: at most 0.3 of it).

    python3 bench/watch_figures.py BRIDGE [FILES] [--sshd BENCH_SSHD] [--idle SECONDS]

BRIDGE is build-*/programs/trovanel-bridge; FILES (default 100000) the size
of the large tree, in folders of 100; BENCH_SSHD is build-bench/bench/bench_sshd
(a private sshd on 127.0.0.1, the tests' fixture); --idle (default 60) how
long the idle CPU is measured, 0 to leave it out. `bash scripts/bench watch`
builds and runs it all. The watch's latency includes its merge window (40 ms
of quiet), which inotifywait does not have: the ratio is taken against
inotifywait's figure plus that window."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MERGE_WINDOW_S = 0.040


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


def pids_mentioning(needle: str, name: str) -> list:
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().decode(errors="replace")
        except OSError:
            continue
        if needle in cmd and name in cmd:
            out.append(int(entry))
    return out


class Sshd:
    """The private sshd of bench_sshd, kept while this object lives."""

    def __init__(self, program: str) -> None:
        self.p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = {}
        assert self.p.stdout
        for _ in range(4):
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("bench_sshd did not start its sshd")
            k, v = line.rstrip("\n").split(" ", 1)
            info[k] = v
        self.config, self.host, self.dir, self.cache = info["config"], info["host"], info["dir"], info["cache"]

    def ssh(self, *command: str) -> list:
        return ["ssh", "-F", self.config, "-T", "-o", "BatchMode=yes", self.host, *command]

    def close(self) -> None:
        assert self.p.stdin
        self.p.stdin.close()
        self.p.wait()


class Bridge:
    def __init__(self, program: str, key: str = "local", env: dict | None = None) -> None:
        rev = subprocess.run([program, "--version"], capture_output=True, text=True).stdout.split()
        self.p = subprocess.Popen([program, "--host", key, "--helper-revision",
                                   rev[rev.index("helper-revision") + 1], "--persistent"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                  env={**os.environ, **(env or {})})
        assert self.p.stdout
        hello = json.loads(self.p.stdout.readline())
        assert hello["ok"], hello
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


def pct(xs: list, q: float) -> float:
    xs = sorted(xs)
    return xs[max(0, int(len(xs) * q) - 1)]


def percentiles(xs: list) -> str:
    return f"p50 {statistics.median(xs) * 1000:.1f} ms, p99 {pct(xs, 0.99) * 1000:.1f} ms"


def touch(root: str, i: int) -> None:
    with open(os.path.join(root, f"f{i % 20}"), "w") as f:
        f.write(str(i))


def watch_latency(b: Bridge, root: str, rounds: int) -> list:
    w = b.call("watch/start", {"remote_root": root})
    cursor, out = 0, []
    for i in range(rounds):
        t0 = time.monotonic()
        touch(root, i)
        got = False
        while not got:
            r = b.call("watch/poll", {"watch_id": w["watch_id"], "after": cursor, "wait_ms": 5000})
            cursor = r["next"]
            got = bool(r["events"])
        out.append(time.monotonic() - t0)
    b.call("watch/stop", {"watch_id": w["watch_id"]})
    return out


def wait_established(iw: subprocess.Popen) -> None:
    assert iw.stderr
    while True:
        line = iw.stderr.readline()
        if not line:
            raise SystemExit("inotifywait did not start its watches")
        if "Watches established" in line:
            return


def inotify_latency(argv: list, root: str, rounds: int) -> list:
    iw = subprocess.Popen(argv + ["inotifywait", "-m", "-r", "-e", "close_write", root],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    assert iw.stdout and iw.stderr
    wait_established(iw)
    out = []
    for i in range(rounds):
        t0 = time.monotonic()
        touch(root, i)
        iw.stdout.readline()
        out.append(time.monotonic() - t0)
    iw.kill()
    iw.wait()
    return out


def latency_line(name: str, ours: list, theirs: list) -> None:
    r50 = statistics.median(ours) / (statistics.median(theirs) + MERGE_WINDOW_S)
    r99 = pct(ours, 0.99) / (pct(theirs, 0.99) + MERGE_WINDOW_S)
    print(f"latency {name}: watch {percentiles(ours)}; inotifywait -m -r {percentiles(theirs)}; "
          f"ratio to inotifywait + 40 ms: p50 {r50:.2f}x, p99 {r99:.2f}x (goal <= 1.2x)")


def make_new_folders(root: str, folders: int, per: int) -> set:
    made = set()
    for d in range(folders):
        sub = os.path.join(root, f"n{d}")
        os.mkdir(sub)
        for f in range(per):
            p = os.path.join(sub, f"f{f}")
            open(p, "w").close()
            made.add(f"n{d}/f{f}")
    return made


def watch_new_folders(b: Bridge, root: str, folders: int, per: int) -> tuple:
    w = b.call("watch/start", {"remote_root": root})
    made = make_new_folders(root, folders, per)
    seen, cursor, quiet_since = set(), 0, time.monotonic()
    while len(seen) < len(made) and time.monotonic() - quiet_since < 5:
        r = b.call("watch/poll", {"watch_id": w["watch_id"], "after": cursor, "wait_ms": 1000, "max_events": 100000})
        cursor = r["next"]
        if r["events"]:
            quiet_since = time.monotonic()
        for e in r["events"]:
            if not e["is_dir"] and e["kind"] != "removed":
                seen.add(e["path"])
    b.call("watch/stop", {"watch_id": w["watch_id"]})
    return len(seen & made), len(made)


def inotify_new_folders(argv: list, root: str, folders: int, per: int) -> int:
    iw = subprocess.Popen(argv + ["inotifywait", "-m", "-r", "-e", "create", "-e", "close_write",
                                  "--format", "%w%f", root],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    assert iw.stdout and iw.stderr
    wait_established(iw)
    seen: set = set()
    last = [time.monotonic()]

    def reader() -> None:
        assert iw.stdout
        for line in iw.stdout:
            seen.add(os.path.relpath(line.rstrip("\n"), root))
            last[0] = time.monotonic()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    made = make_new_folders(root, folders, per)
    last[0] = time.monotonic()
    while time.monotonic() - last[0] < 3:
        time.sleep(0.2)
    iw.kill()
    iw.wait()
    return len(seen & made)


def make_tree(root: str, files: int) -> None:
    for d in range(files // 100):
        os.makedirs(os.path.join(root, f"d{d}"))
        for f in range(100):
            with open(os.path.join(root, f"d{d}", f"f{f}"), "w") as fh:
                fh.write(f"value = {d * 100 + f}\n")


def refresh_figures(b: Bridge, name: str, remote: str, work: str, files: int) -> None:
    local = os.path.join(work, "kept")
    b.call("mirror", {"remote_root": remote, "local_root": local})
    # 1% of the files hydrated as the library does (content and the remote's
    # time), and 1% changed on the remote: half of them hydrated ones.
    changed = [f"d{d}/f{d % 100}" for d in range(files // 100)]
    for i in range(0, len(changed), 2):
        src, dst = os.path.join(remote, changed[i]), os.path.join(local, changed[i])
        shutil.copyfile(src, dst)
        st = os.stat(src)
        os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))
    # Interleaved, the fastest of five each: the machine's load falls on both.
    full, refresh, reported = [], [], 0
    for rep in range(5):
        fresh = os.path.join(work, f"full{rep}")
        t0 = time.monotonic()
        r = b.call("mirror", {"remote_root": remote, "local_root": fresh})
        full.append(time.monotonic() - t0)
        assert r["file_placeholders_created"] == files, r
        shutil.rmtree(fresh)
        for rel in changed:
            with open(os.path.join(remote, rel), "w") as fh:
                fh.write(f"changed by round {rep} of the refresh {name}\n")
        t0 = time.monotonic()
        r = b.call("mirror", {"remote_root": remote, "local_root": local, "refresh": True})
        refresh.append(time.monotonic() - t0)
        assert r["failures"] == 0 and r["file_placeholders_created"] == 0, r
        reported = len(r["changed_files"])
    shutil.rmtree(local)
    print(f"refresh {name}: {files} entries, 1% changed ({len(changed)} files, {reported} of them hydrated "
          f"and reported): {min(refresh) * 1000:.0f} ms; full mirror into an empty folder "
          f"{min(full) * 1000:.0f} ms; ratio {min(refresh) / min(full):.2f}x (goal <= 0.3x)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("bridge")
    ap.add_argument("files", nargs="?", type=int, default=100000)
    ap.add_argument("--sshd", help="bench_sshd, for the figures over SSH")
    ap.add_argument("--idle", type=float, default=60)
    args = ap.parse_args()
    program, files = args.bridge, args.files
    rounds = 200
    sshd = Sshd(args.sshd) if args.sshd else None
    top = tempfile.mkdtemp(prefix="watch-figures-", dir=sshd.dir if sshd else None)
    ssh_env = {"TROVANEL_BRIDGE_SSH_CONFIG": sshd.config} if sshd else {}
    bridges = []
    try:
        root = os.path.join(top, "lat")
        os.makedirs(root)
        b = Bridge(program)
        bridges.append(b)
        latency_line("KEY local", watch_latency(b, root, rounds), inotify_latency([], root, rounds))
        s = None
        if sshd:
            s = Bridge(program, sshd.host, ssh_env)
            bridges.append(s)
            latency_line("over SSH", watch_latency(s, root, rounds), inotify_latency(sshd.ssh(), root, rounds))

        folders, per = files // 100, 100
        for name, br, argv in [("KEY local", b, [])] + ([("over SSH", s, sshd.ssh())] if sshd and s else []):
            mine = os.path.join(top, f"new-ours-{len(argv)}")
            theirs = os.path.join(top, f"new-theirs-{len(argv)}")
            os.makedirs(mine)
            os.makedirs(theirs)
            got, total = watch_new_folders(br, mine, folders, per)
            iw = inotify_new_folders(argv, theirs, folders, per)
            print(f"files in new folders {name} ({total} in {folders} folders made at once): watch {got} "
                  f"({got * 100 / total:.1f}%), inotifywait -m -r {iw} ({iw * 100 / total:.1f}%); "
                  f"ratio {got / max(iw, 1):.2f}x (goal >= 1.0x)")
            shutil.rmtree(mine)
            shutil.rmtree(theirs)

        big = os.path.join(top, "big")
        make_tree(big, files)
        # Memory in fresh processes: the watches above left their pages with
        # the allocator of the bridges (and helper) that ran them.
        b = Bridge(program)
        bridges.append(b)
        before = rss_kib(b.p.pid)
        t0 = time.monotonic()
        w = b.call("watch/start", {"remote_root": big})
        start_s = time.monotonic() - t0
        wfolders = w["watched_folders"] + w["scanned_folders"]
        grew = rss_kib(b.p.pid) - before
        print(f"watch/start KEY local on {files} files in {wfolders} folders: {start_s * 1000:.0f} ms, "
              f"mode {w['mode']}; bridge memory +{grew} KiB ({grew * 1024 / wfolders:.0f} bytes per folder, "
              f"entries included)")
        helper = None
        if sshd:
            old = set(pids_mentioning(sshd.cache, "trovanel-helper"))
            s = Bridge(program, sshd.host, ssh_env)
            bridges.append(s)
            fresh = [p for p in pids_mentioning(sshd.cache, "trovanel-helper") if p not in old]
            helper = fresh[0] if len(fresh) == 1 else None
        if s and helper:
            before = rss_kib(helper)
            t0 = time.monotonic()
            ws = s.call("watch/start", {"remote_root": big})
            start_s = time.monotonic() - t0
            grew = rss_kib(helper) - before
            print(f"watch/start over SSH on {files} files: {start_s * 1000:.0f} ms, mode {ws['mode']}; helper "
                  f"memory +{grew} KiB ({grew * 1024 / wfolders:.0f} bytes per folder, entries included; "
                  f"{grew * 1024 / files:.0f} bytes per file)")
        if args.idle > 0:
            watched = [("bridge, KEY local", b.p.pid)]
            if s and helper:
                watched += [("helper over SSH", helper), ("its bridge", s.p.pid)]
            c0 = {n: cpu_s(p) for n, p in watched}
            t0 = time.monotonic()
            time.sleep(args.idle)
            span = time.monotonic() - t0
            print(f"idle CPU of a watch on {files} files over {span:.0f} s (goal < 0.1% of one core): " +
                  ", ".join(f"{n} {(cpu_s(p) - c0[n]) / span * 100:.3f}%" for n, p in watched))

        work = os.path.join(top, "mirrors")
        os.makedirs(work)
        refresh_figures(b, "KEY local", big, work, files)
        if s:
            refresh_figures(s, "over SSH", big, work, files)
    finally:
        for br in bridges:
            br.close()
        shutil.rmtree(top, ignore_errors=True)
        if sshd:
            sshd.close()


if __name__ == "__main__":
    main()
