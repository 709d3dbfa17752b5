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
import zipfile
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
        # Importing works without the library; the first call says what is
        # wrong, and so does the next one (the load is tried again).
        r = self.run_python(
            "import trovanel\n"
            "for _ in range(2):\n"
            "    try:\n"
            "        trovanel.workspace_normalize_remote_root('/a')\n"
            "    except trovanel.LibraryNotFoundError as e:\n"
            "        print('raised:', e)\n",
            TROVANEL_LIBRARY=missing)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("raised:"), 2, r.stdout)
        self.assertIn(missing + ": no such file", r.stdout)
        self.assertIn("TROVANEL_LIBRARY", r.stdout)

    def test_without_the_variable_every_place_is_listed(self) -> None:
        env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), LD_LIBRARY_PATH=self.tmp)
        env.pop("TROVANEL_LIBRARY", None)
        r = subprocess.run([sys.executable, "-c", "import trovanel; trovanel.orch_lane_is_paused('x')"],
                           env=env, capture_output=True, text=True, timeout=120)
        if r.returncode == 0:
            self.skipTest("a libtrovanel_native is installed on this machine")
        self.assertIn("LibraryNotFoundError", r.stderr)
        for place in (str(PYTHON_DIR / "trovanel" / "libtrovanel_native.so.1"),
                      "libtrovanel_native.so.1:", "libtrovanel_native.so:"):
            self.assertIn(place, r.stderr)

    def test_a_file_that_is_no_library_is_reported_not_skipped(self) -> None:
        junk = self.write("libtrovanel_native.so", b"not an ELF file")
        r = self.run_python("import trovanel; trovanel.orch_bump_connect_generation()",
                            TROVANEL_LIBRARY=junk)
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

    def test_a_wheel_carrying_the_library_needs_nothing_else(self) -> None:
        env_dir = Path(self.path("venv"))
        venv.EnvBuilder(with_pip=True).create(env_dir)
        py = str(env_dir / "bin" / "python")
        quiet = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
        quiet.pop("PYTHONPATH", None)
        library = quiet.pop("TROVANEL_LIBRARY")
        r = subprocess.run([py, "-m", "pip", "install", "-q", "--config-settings",
                            f"library={library}", str(PYTHON_DIR)], env=quiet,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # No variable, no library path: the copy inside the package loads.
        quiet.pop("LD_LIBRARY_PATH", None)
        r = subprocess.run([py, "-c", "import trovanel; "
                            "print(trovanel.workspace_normalize_remote_root('/a//b')); "
                            "print(*[l.split()[-1] for l in open('/proc/self/maps') "
                            "if 'libtrovanel_native' in l][:1])"],
                           env=quiet, cwd=self.tmp, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        root, loaded = r.stdout.splitlines()
        self.assertEqual(root, "/a/b")
        self.assertTrue(loaded.startswith(str(env_dir)), loaded)
        self.assertTrue(loaded.endswith("/trovanel/libtrovanel_native.so.1"), loaded)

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


class WheelTest(TempDirCase):
    def build(self, *settings: str, **env: str) -> Path:
        code = ("import sys; sys.path.insert(0, sys.argv[1] + '/build_backend'); "
                "import trovanel_build; s = dict(a.split('=', 1) for a in sys.argv[3:]); "
                "print(trovanel_build.build_wheel(sys.argv[2], s))")
        r = subprocess.run([sys.executable, "-c", code, str(PYTHON_DIR), self.tmp, *settings],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **env))
        self.assertEqual(r.returncode, 0, r.stderr)
        return Path(self.path(r.stdout.strip()))

    def test_metadata_names_the_licence_and_describes_the_package(self) -> None:
        wheel = self.build()
        self.assertEqual(wheel.name, "trovanel-1.0.0-py3-none-any.whl")
        with zipfile.ZipFile(wheel) as whl:
            names = set(whl.namelist())
            meta = whl.read("trovanel-1.0.0.dist-info/METADATA").decode()
            licence = whl.read("trovanel-1.0.0.dist-info/LICENSE").decode()
        self.assertNotIn("trovanel/libtrovanel_native.so.1", names)
        self.assertIn("\nLicense: MIT\n", meta)
        self.assertIn("License :: OSI Approved :: MIT License", meta)
        self.assertIn("Description-Content-Type: text/markdown", meta)
        self.assertIn("LibraryNotFoundError", meta.split("\n\n", 1)[1])
        self.assertTrue(licence.startswith("MIT License"), licence[:40])

    @unittest.skipUnless(os.environ.get("TROVANEL_LIBRARY"), "TROVANEL_LIBRARY is not set")
    def test_a_platform_wheel_carries_the_library(self) -> None:
        library = os.environ["TROVANEL_LIBRARY"]
        for settings, env in (([f"library={library}"], {}), ([], {"TROVANEL_WHEEL_LIBRARY": library})):
            wheel = self.build(*settings, **env)
            self.assertEqual(wheel.name, "trovanel-1.0.0-py3-none-linux_x86_64.whl")
            with zipfile.ZipFile(wheel) as whl:
                carried = whl.read("trovanel/libtrovanel_native.so.1")
                tags = whl.read("trovanel-1.0.0.dist-info/WHEEL").decode()
            self.assertEqual(carried, Path(library).read_bytes())
            self.assertIn("Root-Is-Purelib: false", tags)
            self.assertIn("Tag: py3-none-linux_x86_64", tags)
            wheel.unlink()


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
        for want in ("pyproject.toml", "PKG-INFO", "LICENSE", "README.md",
                     "build_backend/trovanel_build.py",
                     "trovanel/__init__.py", "trovanel/exports.py", "trovanel/py.typed"):
            self.assertIn(base + want, names)
        self.assertFalse(any("/tests/" in n for n in names))


if __name__ == "__main__":
    unittest.main()
