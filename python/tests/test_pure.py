"""The pure exports through the binding: results typed and parsed, texts
longer than the first buffer, status codes and negative codes as exceptions."""

from __future__ import annotations

import json
import os
import threading
import unittest

import trovanel
from support import TempDirCase

BIG = "x" * 10000  # larger than the binding's first buffer


class BridgeTest(unittest.TestCase):
    def test_results(self) -> None:
        ok = '{"id":"r1","ok":true,"result":{"b":1,"a":"%s"}}' % BIG
        err = '{"id":"r2","ok":false,"error":{"code":" E1 ","message":"boom"}}'
        cases = [
            ("result object, grown buffer", lambda: trovanel.bridge_result_object(ok),
             {"a": BIG, "b": 1}),
            ("empty result object", lambda: trovanel.bridge_result_object('{"result":{}}'), {}),
            ("packet", lambda: trovanel.bridge_parse_response_packet('{"id":7}'),
             {"id": None, "payload": {"id": 7}}),
            ("status", lambda: trovanel.bridge_response_status(err),
             {"error_code": " E1 ", "is_error": True}),
            ("code trimmed", lambda: trovanel.bridge_error_code(err), "E1"),
            ("no code is None", lambda: trovanel.bridge_error_code(ok), None),
            ("not JSON has no code", lambda: trovanel.bridge_error_code("nope"), None),
            ("message", lambda: trovanel.bridge_error_message(err, "fb"), "boom"),
            ("fallback", lambda: trovanel.bridge_error_message("nope", "fb"), "fb"),
            ("empty fallback", lambda: trovanel.bridge_error_message("nope", ""), ""),
            ("handshake", lambda: trovanel.bridge_extract_handshake(
                '{"ok":true,"result":{"handshake":{"b":2,"a":1}}}'), {"a": 1, "b": 2}),
            ("label through dispatch", lambda: trovanel.bridge_payload_method_label(
                '{"method":"channel/dispatch","params":{"body":{"method":"file/read"}}}'),
             "file/read"),
            ("label unknown", lambda: trovanel.bridge_payload_method_label("[]"), "unknown"),
            ("valid", lambda: trovanel.bridge_response_envelope_valid('{"ok":false}'), True),
            ("not valid", lambda: trovanel.bridge_response_envelope_valid('{"ok":"true"}'), False),
        ]
        for name, call, want in cases:
            with self.subTest(name):
                self.assertEqual(call(), want)

    def test_eof_envelope_is_a_line(self) -> None:
        line = trovanel.bridge_build_eof_error_envelope("r9", 'said "bye"\n')
        self.assertNotIn("\n", line)
        self.assertEqual(json.loads(line), {
            "error": {"code": "bridge_stdout_eof", "message": 'said "bye"\n', "retryable": True},
            "id": "r9", "ok": False, "result": None})

    def test_status_codes_raise_with_code_and_meaning(self) -> None:
        cases = [
            ("not JSON", trovanel.bridge_result_object, "{} trailing", 1),
            ("not an object", trovanel.bridge_result_object, "[1]", 2),
            ("array result", trovanel.bridge_result_object, '{"result":[]}', 3),
            ("packet of a number", trovanel.bridge_parse_response_packet, "5", 2),
            ("handshake shape", trovanel.bridge_extract_handshake, '{"ok":true}', 2),
            ("mirror not ok", trovanel.bridge_parse_mirror_result, '{"ok":false}', 2),
            ("mirror without result", trovanel.bridge_parse_mirror_result, '{"ok":true}', 3),
        ]
        for name, fn, arg, code in cases:
            with self.subTest(name):
                with self.assertRaises(trovanel.StatusError) as caught:
                    fn(arg)
                self.assertEqual(caught.exception.code, code)
                self.assertTrue(caught.exception.meaning)
                self.assertIsInstance(caught.exception, trovanel.TrovanelError)

    def test_argument_codes_raise(self) -> None:
        with self.assertRaises(trovanel.InvalidUtf8Error) as caught:
            trovanel.bridge_result_object(b"\xff{}")
        self.assertEqual(caught.exception.code, -2)
        with self.assertRaises(trovanel.NullArgumentError) as caught:
            trovanel.bridge_error_message("{}", None)
        self.assertEqual(caught.exception.code, -1)

    def test_mirror_report(self) -> None:
        report = trovanel.bridge_parse_mirror_result('{"ok":true,"result":{}}')
        self.assertIsInstance(report, dict)
        self.assertEqual(len(report), 8)


class DocumentsTest(unittest.TestCase):
    def test_settings_accept_text_and_values(self) -> None:
        servers = [{"id": " s1 ", "type": "lsp_stdio", "argv": ["pyright", 1, None]},
                   {"id": "bad", "type": "other"}]
        for given in (servers, json.dumps(servers)):
            with self.subTest(type(given).__name__):
                got = trovanel.settings_normalize_code_server(given)
                self.assertEqual([s["id"] for s in got], ["s1"])
                self.assertEqual(got[0]["argv"], ["pyright", "1", "None"])

    def test_settings_defaults_for_unusable_documents(self) -> None:
        self.assertEqual(trovanel.settings_normalize_code_server("not json"), [])
        self.assertEqual(trovanel.settings_normalize_extensions({"id": "x"}), [])
        self.assertEqual(trovanel.settings_normalize_pipeline(None),
                         ["ruff_lint", "pyright_check"])
        self.assertEqual(trovanel.settings_normalize_pipeline('" pyright_check "'),
                         ["pyright_check"])

    def test_extensions_and_catalog(self) -> None:
        ext = trovanel.settings_normalize_extensions(
            [{"id": "e1", "install_argv": ["pip", "install", "e1"], "remove_argv": ["pip", "rm"]}])
        self.assertEqual(ext[0]["label"], "e1")
        merged = trovanel.settings_merge_extension_catalog([{"id": "e0"}, {"id": "e1"}], ext)
        self.assertEqual([e["id"] for e in merged], ["e0", "e1"])
        self.assertEqual(merged[1]["install_argv"], ["pip", "install", "e1"])

    def test_ruff_diagnostics(self) -> None:
        findings = [{"code": "F401", "message": "unused", "filename": "",
                     "location": {"row": 3, "column": 1}},
                    {"no": "message"}]
        got = trovanel.tool_parse_ruff_diagnostics(findings, "pkg/mod.py")
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0]["path"], "pkg/mod.py")
        self.assertEqual(got[0]["range"]["start"], {"character": 0, "line": 3})
        self.assertEqual(trovanel.tool_parse_ruff_diagnostics("{", ""), [])


class FamiliesTest(TempDirCase):
    def test_text_results(self) -> None:
        cases = [
            ("root", trovanel.workspace_normalize_remote_root("/srv//app/./x"), "/srv/app/x"),
            ("empty root", trovanel.workspace_normalize_remote_root(""), "/"),
            ("labels tail", trovanel.queue_tail_labels_json(["a", "", "c"], 2), ["", "c"]),
            ("labels joined text", trovanel.queue_tail_labels_json("a\x1fb", 5), ["a", "b"]),
            ("pressure", trovanel.queue_pressure_label(False, 0, 3, 10), "dropped"),
            ("local to remote", trovanel.file_map_local_to_remote("/r", "/l", "/l/a/b.py"),
             "/r/a/b.py"),
            ("outside local root", trovanel.file_map_local_to_remote("/r", "/l", "/m/x"), None),
            ("remote to local", trovanel.file_map_remote_to_local("/r", "/r/a.py", "/l", 8),
             "/l/a.py"),
            ("external", trovanel.file_map_external_remote_to_local("/etc/hosts", "/l", 8),
             "/l/__extern/etc/hosts"),
            ("external cache", trovanel.file_is_external_cache_path("/l", "/l/__extern/a"), True),
            ("not external", trovanel.file_is_external_cache_path("/l", "/l/a"), False),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, want)

    def test_cache_key(self) -> None:
        key = trovanel.workspace_cache_key("host", "/srv/app")
        self.assertRegex(key, "^[0-9a-f]{16}$")
        self.assertEqual(key, trovanel.workspace_cache_key("host", "/srv//app/"))
        self.assertNotEqual(key, trovanel.workspace_cache_key("host", "/srv/app", ""))

    def test_venv_name_accepts_paths(self) -> None:
        name = trovanel.interpreter_derive_venv_name("/w/.venv/bin/python")
        self.assertIsInstance(name, str)
        self.assertEqual(name, trovanel.interpreter_derive_venv_name(b"/w/.venv/bin/python"))

    def test_unmappable_paths_raise(self) -> None:
        for args in (("/r", "/elsewhere/a", "/l", 8), ("/r", "/r/../a", "/l", 8),
                     ("/r", "/r/a/b/c", "/l", 2)):
            with self.subTest(args):
                with self.assertRaises(trovanel.UnmappablePathError) as caught:
                    trovanel.file_map_remote_to_local(*args)
                self.assertEqual(caught.exception.code, -3)

    def test_decisions(self) -> None:
        same = (5, 6, trovanel.KIND_REGULAR_FILE)
        cases = [
            ("may open", trovanel.file_open_guard_reason(0, 10, 100, False), 0),
            ("too large", trovanel.file_open_guard_reason(0, 101, 100, False), 1),
            ("directory", trovanel.file_open_guard_reason(1, 0, 100, True), 2),
            ("empty refused", trovanel.file_open_guard_reason(0, 0, 100, False), 3),
            ("save unchanged", trovanel.file_save_decision(same, same), 0),
            ("save no baseline", trovanel.file_save_decision(None, same), 1),
            ("save now a directory", trovanel.file_save_decision(same, (5, 6, 1)), 3),
            ("save changed", trovanel.file_save_decision(same, (5, 7, 0)), 5),
            ("reload gate off", trovanel.file_reload_recommendation(False, same, same), 2),
            ("reload changed", trovanel.file_reload_recommendation(True, same, (9, 6, 0)), 1),
            ("reload no current", trovanel.file_reload_recommendation(True, same, None), 3),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, want)
        with self.assertRaises(trovanel.NullArgumentError):
            trovanel.file_open_guard_reason(3, 0, 0, True)

    def test_atomic_write_and_binary_test(self) -> None:
        target = self.path("a", "b", "file.bin")
        trovanel.file_atomic_write(target, b"\x00\x01")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"\x00\x01")
        trovanel.file_atomic_write(target, "text é")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), "text é".encode())
        trovanel.file_atomic_write(target, b"")
        self.assertEqual(os.path.getsize(target), 0)
        blocker = self.write("plain", b"x")
        with self.assertRaises(trovanel.WriteFailedError) as caught:
            trovanel.file_atomic_write(os.path.join(blocker, "child"), b"y")
        self.assertEqual(caught.exception.code, -2147483648)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a", "plain"])
        self.assertEqual(os.listdir(self.path("a", "b")), ["file.bin"])  # no temporary left
        self.assertTrue(trovanel.file_is_likely_binary(b"ab\x00"))
        self.assertFalse(trovanel.file_is_likely_binary(bytearray(b"abc")))
        self.assertFalse(trovanel.file_is_likely_binary(b""))

    def test_candidates_list(self) -> None:
        self.write("m/pkg/__init__.py", b"")
        self.write("m/pkg/full.py", b"x")
        self.write("m/__extern/x/__init__.py", b"")
        self.write("m/pyproject.toml", b"")
        got = trovanel.eager_hydrate_find_candidates(self.path("m"),
                                                     ["__init__.py", "pyproject.toml", "full.py"])
        self.assertEqual(sorted(got), sorted([self.path("m", "pkg", "__init__.py"),
                                              self.path("m", "pyproject.toml")]))
        self.assertEqual(trovanel.eager_hydrate_find_candidates(self.path("m"), []), [])

    def test_long_candidate_list_grows_the_buffer(self) -> None:
        for i in range(300):
            self.write(f"m/d{i:03d}/__init__.py", b"")
        got = trovanel.eager_hydrate_find_candidates(self.path("m"), ["__init__.py"])
        self.assertEqual(len(got), 300)
        self.assertGreater(len("\x1f".join(got)), 4096)


class OrchTest(unittest.TestCase):
    def test_generation_inflight_and_lanes(self) -> None:
        token = trovanel.orch_bump_connect_generation()
        self.assertFalse(trovanel.orch_is_connect_token_stale(token))
        trovanel.orch_set_connect_inflight(token, "host-a")
        self.assertEqual(trovanel.orch_inflight_host(), "host-a")
        self.assertFalse(trovanel.orch_clear_connect_inflight_if(token + 1))
        self.assertTrue(trovanel.orch_clear_connect_inflight_if(token))
        self.assertEqual(trovanel.orch_inflight_host(), "")
        self.assertEqual(trovanel.orch_bump_connect_generation(), token + 1)
        self.assertTrue(trovanel.orch_is_connect_token_stale(token))
        lane = "py-lane-%d" % token
        self.assertEqual(trovanel.orch_enter_interactive_lane(lane), 1)
        self.assertEqual(trovanel.orch_enter_interactive_lane(lane), 2)
        self.assertTrue(trovanel.orch_lane_is_paused(lane))
        self.assertEqual(trovanel.orch_exit_interactive_lane(lane), 1)
        self.assertEqual(trovanel.orch_exit_interactive_lane(lane), 0)
        self.assertFalse(trovanel.orch_lane_is_paused(lane))


class ThreadsTest(unittest.TestCase):
    def test_threads_calling_at_once_get_their_own_results(self) -> None:
        errors = []

        def work(n: int) -> None:
            try:
                for i in range(300):
                    text = "v%d-%d-" % (n, i) + "y" * (i * 37 % 9000)
                    got = trovanel.bridge_result_object('{"result":{"t":"%s"}}' % text)
                    if got != {"t": text}:
                        errors.append((n, i))
                    lane = "t%d" % n
                    if trovanel.orch_enter_interactive_lane(lane) != 1:
                        errors.append(("lane", n, i))
                    trovanel.orch_exit_interactive_lane(lane)
            except Exception as e:  # reported below, not lost in the thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
