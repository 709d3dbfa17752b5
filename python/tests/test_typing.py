"""What a type checker sees of the binding: every export, the errors and the
classes, with `mypy --strict` finding nothing in the package or in a host
that uses all of them."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path
from typing import List, Optional

from support import TempDirCase

PYTHON_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PYTHON_DIR))
from trovanel import _library  # noqa: E402


def mypy_command() -> Optional[List[str]]:
    """mypy from this interpreter, Debian's (python3-mypy), or the PATH."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-m", "mypy", "--version"], capture_output=True).returncode == 0:
            return [python, "-m", "mypy"]
    found = shutil.which("mypy")
    return [found] if found else None


MYPY = mypy_command()


@unittest.skipIf(MYPY is None, "mypy is not installed (Debian: apt-get install python3-mypy; "
                 "scripts/setup installs it): the type check is skipped")
class StrictTypeCheckTest(TempDirCase):
    def mypy(self, *targets: str) -> subprocess.CompletedProcess[str]:
        assert MYPY is not None
        env = dict(os.environ, MYPYPATH=str(PYTHON_DIR))
        return subprocess.run([*MYPY, "--strict", "--no-incremental", "--cache-dir", os.devnull,
                               *targets], env=env, cwd=str(PYTHON_DIR), capture_output=True,
                              text=True, timeout=300)

    def test_the_package_and_a_host_of_every_export_check_clean(self) -> None:
        # The host names each export as the library spells it, so an export
        # the package hides from type checkers (or lacks) is an error here.
        names = [n[len("trovanel_"):] for n in _library.PROTOTYPES]
        self.assertEqual(len(names), 50)
        host = ["import trovanel", "from typing import Any, Callable", ""]
        host += [f"f_{i}: Callable[..., Any] = trovanel.{n}" for i, n in enumerate(names)]
        host += ["e: type[trovanel.TrovanelError] = trovanel.LibraryNotFoundError",
                 "s: type[trovanel.Session] = trovanel.Session",
                 "w: type[trovanel.Watcher] = trovanel.Watcher",
                 "rw: type[trovanel.RemoteWatch] = trovanel.RemoteWatch",
                 "r: Callable[[str], str] = trovanel.carried_revision",
                 "k: int = trovanel.KIND_REGULAR_FILE"]
        path = self.write("host.py", ("\n".join(host) + "\n").encode())
        r = self.mypy("trovanel", "example.py", path)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_wrong_call_is_caught(self) -> None:
        # The check is real: a misspelt export and a wrong argument type fail.
        path = self.write("bad.py", b"import trovanel\ntrovanel.bridge_result_objekt('{}')\n"
                          b"trovanel.workspace_normalize_remote_root(3)\n")
        r = self.mypy(path)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("bridge_result_objekt", r.stdout)
        self.assertIn("workspace_normalize_remote_root", r.stdout)


if __name__ == "__main__":
    unittest.main()
