"""Session, the broker and file exports through the binding, against real
bridge processes: the scripted test bridge and, when built, the reference
bridge on the session key "local"."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
import unittest

import trovanel
from support import FAKE_BRIDGE, REAL_BRIDGE, TempDirCase, process_gone, thread_count, wait_until


@unittest.skipUnless(FAKE_BRIDGE, "TROVANEL_FAKE_BRIDGE is not set")
class FakeBridgeSessionTest(TempDirCase):
    def session(self, key: str, **env: str) -> trovanel.Session:
        s = trovanel.Session(key, program=FAKE_BRIDGE, helper_revision="1", env=env,
                             timeout_ms=20000)
        self.addCleanup(trovanel.broker_reset, key)
        return s

    def report(self, s: trovanel.Session) -> dict:
        return s.request("fake/report")

    def test_open_handshake_request_and_release(self) -> None:
        before = thread_count()
        key = "py-open-%d" % os.getpid()
        with self.session(key, FAKE_BRIDGE_STDERR_LINES="3") as s:
            self.assertEqual(s.outcome["kind"], "opened")
            self.assertEqual(json.loads(s.outcome["handshake_json"])["ok"], True)
            self.assertEqual(s.handshake(), {"bridge": "fake", "version": 1})
            self.assertTrue(s.is_active())
            self.assertEqual(s.open()["kind"], "reused")
            pid = self.report(s)["pid"]
            self.assertTrue(wait_until(lambda: s.stderr_tail() ==
                                       "stderr line 1\nstderr line 2\nstderr line 3"))
            self.assertEqual(s.stderr_tail(13), "stderr line 3")
        # Leaving the block killed and reaped the bridge; its readers end.
        self.assertTrue(wait_until(lambda: process_gone(pid)))
        self.assertFalse(trovanel.broker_is_active(key))
        self.assertEqual(trovanel.broker_handshake(key), "")
        self.assertTrue(wait_until(lambda: thread_count() <= before))

    def test_open_failures_raise_with_the_outcome(self) -> None:
        cases = [
            ("spawn_failed", dict(program=self.path("no-such-program")), {}),
            ("process_died", {}, {"FAKE_BRIDGE_HANDSHAKE": "exit", "FAKE_BRIDGE_EXIT_CODE": "3"}),
            ("handshake_invalid_json", {}, {"FAKE_BRIDGE_HANDSHAKE": "not_json"}),
        ]
        for kind, args, env in cases:
            with self.subTest(kind):
                key = "py-fail-" + kind
                self.addCleanup(trovanel.broker_reset, key)
                s = trovanel.Session(key, program=args.get("program", FAKE_BRIDGE), env=env,
                                     helper_revision="1", timeout_ms=20000)
                with self.assertRaises(trovanel.SessionOpenError) as caught:
                    with s:
                        self.fail("entered a session that did not open")
                self.assertEqual(caught.exception.kind, kind)
                self.assertEqual(caught.exception.outcome["kind"], kind)
                self.assertIsNone(caught.exception.code)
        with self.assertRaises(trovanel.SessionOpenError) as caught:
            trovanel.Session("py-timeout", program=FAKE_BRIDGE, helper_revision="1",
                             timeout_ms=100, env={"FAKE_BRIDGE_HANDSHAKE": "silent"}).open()
        trovanel.broker_reset("py-timeout")
        self.assertEqual(caught.exception.kind, "handshake_timeout")

    def test_unusable_environment_is_code_20(self) -> None:
        with self.assertRaises(trovanel.EnvironmentJsonError) as caught:
            trovanel.broker_open_session("py-env", FAKE_BRIDGE, "1", '{"not":"pairs"}', 1000)
        self.assertEqual(caught.exception.code, -20)
        self.assertFalse(trovanel.broker_is_active("py-env"))

    def test_request_outcomes(self) -> None:
        with self.session("py-silent", FAKE_BRIDGE_MODE="silent") as s:
            with self.assertRaises(trovanel.RequestTimeoutError):
                s.request("any/thing", timeout_ms=50)
        with self.assertRaises(trovanel.SessionMissingError):
            trovanel.Session("py-never-opened").request("x")
        reply = '{"id":"{{ID}}","ok":false,"error":{"code":"nope","message":"refused"}}'
        with self.session("py-refuse", FAKE_BRIDGE_REPLY=reply) as s:
            with self.assertRaises(trovanel.ResponseError) as caught:
                s.request("x")
            self.assertEqual(caught.exception.error_code, "nope")
        with self.session("py-exit", FAKE_BRIDGE_EXIT_AFTER="1") as s:
            with self.assertRaises(trovanel.PipeBrokenError):
                s.request("x", timeout_ms=20000)

    def test_small_buffer_never_repeats_the_request(self) -> None:
        log = self.path("requests.log")
        with self.session("py-once", FAKE_BRIDGE_REQUEST_LOG=log) as s:
            line = '{"id":"r1","method":"echo/this","params":{}}'
            with self.assertRaises(trovanel.BufferTooSmallError) as caught:
                s.request_line("r1", line, 20000, out_cap=16)
            self.assertGreater(caught.exception.needed, 16)
            outcome = s.request_line("r2", line.replace("r1", "r2"), 20000,
                                     out_cap=caught.exception.needed + 8)
            self.assertEqual(outcome["kind"], "response")
            with open(log) as f:
                self.assertEqual(len(f.read().splitlines()), 2)

    def test_threads_share_one_session(self) -> None:
        with self.session("py-threads", FAKE_BRIDGE_ORDER="shuffle", FAKE_BRIDGE_BATCH="4") as s:
            results, errors = {}, []

            def work(n: int) -> None:
                try:
                    for i in range(20):
                        rid = "t%d-%d" % (n, i)
                        outcome = s.request_line(rid, json.dumps({"id": rid, "method": "m"}))
                        results[rid] = json.loads(outcome["response"])["id"]
                except Exception as e:
                    errors.append(e)

            threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertEqual(len(results), 160)
            self.assertTrue(all(k == v for k, v in results.items()))

    def test_open_file_and_hydrate(self) -> None:
        remote = self.path("remote")
        self.write("remote/pkg/__init__.py", b"VALUE = 1\n")
        self.write("remote/pyproject.toml", b"[project]\nname = 'x'\n")
        self.write("remote/blob.bin", b"\x00\x01\x02")
        mirror = self.path("mirror")
        for rel in ("pkg/__init__.py", "pyproject.toml"):
            self.write("mirror/" + rel, b"")
        with self.session("py-files", FAKE_BRIDGE_FILE_ROOT="") as s:
            ok = s.open_file(remote + "/pkg/__init__.py", self.path("cache", "init.py"))
            self.assertEqual(ok["outcome"], "OK")
            self.assertEqual(ok["bytes_written"], 10)
            self.assertEqual(ok["metadata"]["kind"], "regular_file")
            binary = s.open_file(remote + "/blob.bin", self.path("cache", "blob.bin"))
            self.assertEqual(binary["outcome"], "BLOCKED_BINARY_HEURISTIC")
            missing = s.open_file(remote + "/nope.py", self.path("cache", "nope.py"))
            self.assertEqual(missing["outcome"], "REMOTE_NOT_FOUND")
            report = s.hydrate(mirror, remote, ["__init__.py", "pyproject.toml"],
                               batch_size=1, max_workers=2)
            self.assertEqual(report["failed"], 0)
            self.assertEqual(sorted(h["local_path"] for h in report["hydrated"]),
                             [mirror + "/pkg/__init__.py", mirror + "/pyproject.toml"])
            with open(mirror + "/pkg/__init__.py", "rb") as f:
                self.assertEqual(f.read(), b"VALUE = 1\n")

    def test_shutdown_all_counts(self) -> None:
        trovanel.broker_shutdown_all()
        for k in ("py-a", "py-b"):
            self.session(k).open()
        self.assertEqual(trovanel.broker_shutdown_all(), 2)
        self.assertFalse(trovanel.broker_reset("py-a"))


@unittest.skipUnless(REAL_BRIDGE, "TROVANEL_BRIDGE is not set")
class LocalBridgeSessionTest(TempDirCase):
    """The reference bridge on the key "local": this machine's files, no SSH."""

    def test_watch_reports_remote_changes_until_stopped(self) -> None:
        self.write("remote/app.py", b"v1\n")
        with trovanel.Session("local", program=REAL_BRIDGE) as s:
            with s.watch(self.path("remote"), exclude=["build"]) as w:
                self.assertEqual(w.mode, "notify")
                self.write("remote/build/out.o", b"x")
                s.request("file/write", {"remote_absolute_path": self.path("remote", "app.py"),
                                         "body_b64": "djIK"})
                self.write("remote/new.py", b"n\n")
                seen = {}
                for event in w:
                    seen[event["path"]] = event
                    if "new.py" in seen and "app.py" in seen:
                        break
                self.assertEqual(seen["app.py"]["kind"], "changed")
                self.assertTrue(seen["app.py"]["self"])
                self.assertEqual(seen["new.py"]["kind"], "created")
                self.assertFalse(seen["new.py"]["self"])
                self.assertNotIn("build/out.o", seen)
                self.assertFalse(w.resync)
            with self.assertRaises(trovanel.ResponseError) as caught:
                s.request("watch/poll", {"watch_id": w.watch_id, "wait_ms": 0})
            self.assertEqual(caught.exception.error_code, "unknown_watch")

    def test_handshake_requests_files_and_release(self) -> None:
        self.write("remote/pkg/mod.py", b"print('hi')\n")
        self.write("remote/pkg/__init__.py", b"")
        self.write("remote/blob.bin", b"\x00\xff")
        before = thread_count()
        with trovanel.Session("local", program=REAL_BRIDGE) as s:
            handshake = s.handshake()
            self.assertEqual(handshake["transport"], "local")
            self.assertEqual(handshake["helper_revision"],
                             trovanel.carried_revision(REAL_BRIDGE))
            self.assertTrue(s.request("bridge/ping")["pong"])
            out = s.open_file(self.path("remote", "pkg", "mod.py"), self.path("cache", "mod.py"))
            self.assertEqual(out["outcome"], "OK", out)
            self.assertEqual(out["metadata"]["size_bytes"], 12)
            with open(self.path("cache", "mod.py"), "rb") as f:
                self.assertEqual(f.read(), b"print('hi')\n")
            blob = s.open_file(self.path("remote", "blob.bin"), self.path("cache", "blob.bin"))
            self.assertEqual(blob["outcome"], "BLOCKED_BINARY_HEURISTIC")
            with self.assertRaises(trovanel.ResponseError) as caught:
                s.request("no/such/method")
            self.assertEqual(caught.exception.error_code, "unknown_method")
            mirror = self.path("mirror")
            line = json.dumps({"id": "m1", "method": "mirror", "params": {
                "local_root": mirror, "remote_root": self.path("remote")}})
            answer = s.request_line("m1", line)
            report = trovanel.bridge_parse_mirror_result(answer["response"])
            self.assertEqual(report["file_placeholders_created"], 3)
            self.assertIsNone(report["error_detail"])
            self.assertEqual(os.path.getsize(os.path.join(mirror, "pkg", "mod.py")), 0)
            hydrated = s.hydrate(mirror, self.path("remote"), ["mod.py"])
            self.assertEqual([h["local_path"] for h in hydrated["hydrated"]],
                             [os.path.join(mirror, "pkg", "mod.py")])
            # Read ahead with the mirror: hydration is served what the walk
            # read, even when the remote file changed since.
            ahead = self.path("mirror-ahead")
            report = s.mirror(ahead, self.path("remote"), prefetch_names=["mod.py"])
            self.assertEqual((report["files_prefetched"], report["bytes_prefetched"]), (1, 12))
            with open(self.path("remote", "pkg", "mod.py"), "wb") as f:
                f.write(b"print('changed')\n")
            s.hydrate(ahead, self.path("remote"), ["mod.py"])
            with open(os.path.join(ahead, "pkg", "mod.py"), "rb") as f:
                self.assertEqual(f.read(), b"print('hi')\n")
        self.assertFalse(trovanel.broker_is_active("local"))
        self.assertTrue(wait_until(lambda: thread_count() <= before))

    def test_the_bridge_ends_when_its_host_exits_without_a_reset(self) -> None:
        child = textwrap.dedent(f"""
            import os, trovanel
            trovanel.Session("local", program={REAL_BRIDGE!r}).open()
            for stat in os.listdir("/proc"):
                if stat.isdigit():
                    try:
                        fields = open(f"/proc/{{stat}}/stat").read().rsplit(") ", 1)[1].split()
                    except OSError:
                        continue
                    if int(fields[1]) == os.getpid():
                        print(stat, flush=True)
            os._exit(0)  # no reset, no shutdown: the kernel closes the pipes
        """)
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                           timeout=120, env=dict(os.environ))
        self.assertEqual(r.returncode, 0, r.stderr)
        pids = [int(p) for p in r.stdout.split()]
        self.assertEqual(len(pids), 1, r.stdout)
        self.assertTrue(wait_until(lambda: process_gone(pids[0])))

    def test_a_refusing_handshake_raises_and_leaves_no_bridge(self) -> None:
        with self.assertRaises(trovanel.SessionOpenError) as caught:
            trovanel.Session("local", program=REAL_BRIDGE, helper_revision="0.0.0-none").open()
        self.assertEqual(caught.exception.kind, "helper_revision_unavailable")
        self.assertFalse(trovanel.broker_is_active("local"))
        self.assertEqual(trovanel.broker_handshake("local"), "")


if __name__ == "__main__":
    unittest.main()
