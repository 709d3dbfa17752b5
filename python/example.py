"""The binding in a dozen lines: open the local bridge, read a file of this
folder through it into a cache, and watch the cache for the change.

    TROVANEL_LIBRARY=build-release/libtrovanel_native.so \\
    TROVANEL_BRIDGE=build-release/programs/trovanel-bridge \\
        PYTHONPATH=python python3 python/example.py
"""

import os
import shutil
import tempfile

import trovanel

here = os.path.dirname(os.path.abspath(__file__))
cache = tempfile.mkdtemp(prefix="trovanel-example-")

with trovanel.Session("local") as session, trovanel.Watcher(cache) as watcher:
    hello = session.handshake()
    print("bridge:", hello["transport"], "helper", hello["helper_revision"])
    outcome = session.open_file(os.path.join(here, "pyproject.toml"),
                                os.path.join(cache, "pyproject.toml"))
    print("open:", outcome["outcome"], outcome.get("bytes_written"), "bytes")
    print("changed:", watcher.wait(timeout_s=5))
    print("root key:", trovanel.workspace_cache_key("local", here))
try:
    trovanel.file_map_remote_to_local("/srv/app", "/etc/passwd", cache, 32)
except trovanel.UnmappablePathError as e:
    print("refused:", e.meaning, e.code)
shutil.rmtree(cache)
