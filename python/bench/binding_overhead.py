"""Per-call cost of the binding against the same call made through bare
ctypes, for pure exports. Both loops do the whole job a caller needs: encode
the argument, call, check the code, decode (and parse) the text. The bare
loop reuses one buffer made beforehand, the cheapest a ctypes caller can do.
Five interleaved repetitions; the figures are the fastest of each, since
noise on a shared machine only ever adds time.

    TROVANEL_LIBRARY=build-release/libtrovanel_native.so \\
        PYTHONPATH=python python3 python/bench/binding_overhead.py [calls]
"""

from __future__ import annotations

import ctypes
import json
import sys
import time

import trovanel


def bare_calls():
    # Its own handle on the library the binding found, prototypes set by hand.
    lib = ctypes.CDLL(trovanel.exports._lib._name)
    root = lib.trovanel_workspace_normalize_remote_root
    root.restype = ctypes.c_int32
    root.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t]
    result = lib.trovanel_bridge_result_object
    result.restype = ctypes.c_int32
    result.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t]
    buf = ctypes.create_string_buffer(4096)

    def normalize(text):
        if root(text.encode(), buf, 4096) != 0:
            raise RuntimeError("unexpected result")
        return buf.value.decode()

    def result_object(text):
        if result(text.encode(), buf, 4096) != 0:
            raise RuntimeError("unexpected result")
        return json.loads(buf.value.decode())

    return normalize, result_object


CASES = [
    ("workspace_normalize_remote_root", "/srv//app/./src/pkg", 0),
    ("bridge_result_object", '{"id":"r1","ok":true,"result":{"size":12,"kind":"file"}}', 1),
]


def per_call_ns(fn, arg, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn(arg)
    return (time.perf_counter_ns() - start) / calls


def main() -> int:
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    bare = bare_calls()
    bound = [trovanel.workspace_normalize_remote_root, trovanel.bridge_result_object]
    worst = 0.0
    for name, arg, i in CASES:
        assert bare[i](arg) == bound[i](arg)
        best_bare = best_bound = float("inf")
        for _ in range(5):
            best_bare = min(best_bare, per_call_ns(bare[i], arg, calls))
            best_bound = min(best_bound, per_call_ns(bound[i], arg, calls))
        ratio = best_bound / best_bare
        worst = max(worst, ratio)
        print(f"{name:34s} bare ctypes {best_bare:7.0f} ns/call   binding {best_bound:7.0f} "
              f"ns/call   ratio {ratio:.2f}x")
    print(f"worst ratio {worst:.2f}x (goal: at most 1.50x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
