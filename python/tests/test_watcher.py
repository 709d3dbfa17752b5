"""Watcher through the binding: paths as lists, the context manager giving
its watch back, errors for a bad root and a stopped handle."""

from __future__ import annotations

import os
import unittest

import trovanel
from support import TempDirCase, inotify_count, wait_until


class WatcherTest(TempDirCase):
    def test_changes_come_as_paths_and_the_watch_is_released(self) -> None:
        before = inotify_count()
        os.makedirs(self.path("pkg"))
        with trovanel.Watcher(self.tmp) as w:
            self.assertGreater(inotify_count(), before)
            self.write("pkg/mod.py", b"x = 1\n")
            self.write(".hidden/ignored", b"")
            seen = set()
            self.assertTrue(wait_until(
                lambda: seen.update(w) or self.path("pkg", "mod.py") in seen))
            self.assertFalse(any("/.hidden" in p for p in seen))
            handle = w.handle
        self.assertTrue(wait_until(lambda: inotify_count() == before))
        with self.assertRaises(trovanel.UnknownHandleError):
            trovanel.local_watcher_drain(handle)
        self.assertFalse(trovanel.local_watcher_stop(handle))

    def test_many_paths_grow_the_buffer_without_losing_any(self) -> None:
        with trovanel.Watcher(self.tmp) as w:
            want = {self.write("f%04d_%s.txt" % (i, "n" * 40), b"") for i in range(200)}
            seen = set()
            self.assertTrue(wait_until(lambda: seen.update(w.drain()) or want <= seen))

    def test_wait_returns_empty_on_timeout(self) -> None:
        with trovanel.Watcher(self.tmp) as w:
            self.assertEqual(w.wait(timeout_s=0.05), [])

    def test_bad_root_raises(self) -> None:
        plain = self.write("plain.txt", b"")
        for root in (plain, self.path("missing")):
            with self.subTest(root):
                with self.assertRaises(trovanel.WatcherStartError):
                    with trovanel.Watcher(root):
                        self.fail("watching a non-directory")
        self.assertEqual(trovanel.local_watcher_start(plain), 0)


if __name__ == "__main__":
    unittest.main()
