"""How the binding is found and installed: the library search reports each
place it tried, and ``pip install ./python`` works offline into a fresh
virtual environment."""

from __future__ import annotations

import os
import subprocess
import sys
import tarfile
import unittest
import venv
from pathlib import Path

from support import TempDirCase

PYTHON_DIR = Path(__file__).resolve().parent.parent


class LibrarySearchTest(TempDirCase):
    def run_python(self, code: str, **env: str) -> subprocess.CompletedProcess:
        full = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), **env)
        return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True,
                              text=True, timeout=120)

    def test_a_missing_library_names_every_place_tried(self) -> None:
        missing = self.path("nowhere", "libtrovanel_native.so")
        r = self.run_python("import trovanel", TROVANEL_LIBRARY=missing)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("LibraryNotFoundError", r.stderr)
        self.assertIn(missing + ": no such file", r.stderr)
        self.assertIn("TROVANEL_LIBRARY", r.stderr)

    def test_a_file_that_is_no_library_is_reported_not_skipped(self) -> None:
        junk = self.write("libtrovanel_native.so", b"not an ELF file")
        r = self.run_python("import trovanel", TROVANEL_LIBRARY=junk)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(junk + ":", r.stderr)
        self.assertNotIn("libtrovanel_native.so.1:", r.stderr)


@unittest.skipUnless(os.environ.get("TROVANEL_LIBRARY"), "TROVANEL_LIBRARY is not set")
class PipInstallTest(TempDirCase):
    def test_pip_install_then_import_from_elsewhere(self) -> None:
        env_dir = Path(self.path("venv"))
        venv.EnvBuilder(with_pip=True).create(env_dir)
        py = str(env_dir / "bin" / "python")
        quiet = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
        quiet.pop("PYTHONPATH", None)
        r = subprocess.run([py, "-m", "pip", "install", "-q", str(PYTHON_DIR)], env=quiet,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([py, "-c", "import trovanel; print(trovanel.__file__); "
                            "print(trovanel.workspace_normalize_remote_root('/a//b'))"],
                           env=quiet, cwd=self.tmp, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        where, root = r.stdout.splitlines()
        self.assertTrue(where.startswith(str(env_dir)), where)
        self.assertEqual(root, "/a/b")

    def test_editable_install_imports_the_source_tree(self) -> None:
        env_dir = Path(self.path("venv"))
        venv.EnvBuilder(with_pip=True).create(env_dir)
        py = str(env_dir / "bin" / "python")
        quiet = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
        quiet.pop("PYTHONPATH", None)
        r = subprocess.run([py, "-m", "pip", "install", "-q", "-e", str(PYTHON_DIR)], env=quiet,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([py, "-c", "import trovanel; print(trovanel.__file__)"], env=quiet,
                           cwd=self.tmp, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), str(PYTHON_DIR / "trovanel" / "__init__.py"))


class SourceDistributionTest(TempDirCase):
    def test_sdist_holds_what_a_wheel_is_built_from(self) -> None:
        code = ("import sys; sys.path.insert(0, sys.argv[1] + '/build_backend'); "
                "import trovanel_build; print(trovanel_build.build_sdist(sys.argv[2]))")
        r = subprocess.run([sys.executable, "-c", code, str(PYTHON_DIR), self.tmp],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with tarfile.open(self.path(r.stdout.strip())) as sdist:
            names = set(sdist.getnames())
        base = "trovanel-1.0.0/"
        for want in ("pyproject.toml", "PKG-INFO", "build_backend/trovanel_build.py",
                     "trovanel/__init__.py", "trovanel/exports.py", "trovanel/py.typed"):
            self.assertIn(base + want, names)
        self.assertFalse(any("/tests/" in n for n in names))


if __name__ == "__main__":
    unittest.main()
