"""What the binding's tests share: the programs under test, fresh temporary
folders, deadline waits and counts of this process's threads and watches."""

from __future__ import annotations

import os
import shutil
import tempfile
import time
import unittest
from typing import Callable

FAKE_BRIDGE = os.environ.get("TROVANEL_FAKE_BRIDGE", "")
REAL_BRIDGE = os.environ.get("TROVANEL_BRIDGE", "")


def wait_until(condition: Callable[[], bool], timeout_s: float = 20.0) -> bool:
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def inotify_count() -> int:
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:inotify":
                count += 1
        except OSError:
            pass  # closed between the listing and the look
    return count


def process_gone(pid: int) -> bool:
    """True once pid is no longer a live process (reaped, or a zombie of
    someone else's)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


class TempDirCase(unittest.TestCase):
    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="trovanel-py-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts: str) -> str:
        return os.path.join(self.tmp, *parts)

    def write(self, rel: str, data: bytes) -> str:
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p
