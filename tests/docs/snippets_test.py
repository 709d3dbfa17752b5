"""Every fenced code block of the README and of docs/ as a reader would use it:
Python and C are run (and what they print compared with the comments that
say what they print), shell blocks are run in a scratch folder laid out like
the repository with the build tree as build-release/, JSON is parsed, the
CMake fragment is configured and built against an install. Shell blocks that
build, install or change the machine are marked (```sh slow, ```sh manual):
they are checked for their syntax, and the scripts and demo options they
name must exist. Blocks without a language are pictures and sample output.

Environment: TROVANEL_SOURCE_DIR, TROVANEL_BUILD_DIR, TROVANEL_LIBRARY,
TROVANEL_BRIDGE, TROVANEL_DEMO, TROVANEL_PREFIX (an install), CC."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Iterator, List, Tuple

SOURCE = Path(os.environ["TROVANEL_SOURCE_DIR"])
BUILD = Path(os.environ["TROVANEL_BUILD_DIR"])
DOCS = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.M | re.S)
# JavaScript blocks are run by the Node package's own tests (node/test).
LANGUAGES = {"", "sh", "python", "c", "json", "cmake", "js"}
SH_MARKS = {"slow", "manual"}

Block = Tuple[Path, int, List[str], str]


def blocks() -> Iterator[Block]:
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        for m in FENCE.finditer(text):
            yield doc, text.count("\n", 0, m.start()) + 1, m.group(1).split(), m.group(2)


def said(line: str, comment: str) -> "str | None":
    """What a line's trailing comment says it prints."""
    at = line.find(comment)
    return line[at + len(comment):].strip().rstrip("*/").strip() if at >= 0 else None


def expect_output(case: unittest.TestCase, code: str, output: str, printer: str,
                  comment: str) -> None:
    """Each printing line's trailing comment against the output line it gives
    ("..." stands for anything)."""
    wanted = [said(l, comment) for l in code.splitlines() if printer in l and comment in l]
    got = output.splitlines()
    case.assertEqual(len(wanted), len(got), f"printed lines: {got}")
    for want, line in zip(wanted, got):
        assert want is not None
        pattern = ".*".join(re.escape(part) for part in want.split("..."))
        case.assertRegex(line, "^" + pattern + "$")


class SnippetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.scratch = Path(tempfile.mkdtemp(prefix="trovanel-snippets-"))
        for name in ("include", "python", "examples", "docs", "scripts"):
            (cls.scratch / name).symlink_to(SOURCE / name)
        (cls.scratch / "build-release").symlink_to(BUILD)
        (cls.scratch / "tmp").mkdir()
        cls.env = dict(os.environ, PYTHONPATH=str(SOURCE / "python"), PYTHONDONTWRITEBYTECODE="1",
                       TMPDIR=str(cls.scratch / "tmp"))
        cls.all = list(blocks())

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_in_scratch(self, argv: List[str], **kw: object) -> subprocess.CompletedProcess:
        return subprocess.run(argv, cwd=self.scratch, env=self.env, capture_output=True, text=True,
                              timeout=240, **kw)  # type: ignore[call-overload]

    def of(self, language: str) -> List[Block]:
        return [b for b in self.all if (b[2][:1] or [""])[0] == language]

    def test_every_block_has_a_known_language(self) -> None:
        self.assertGreater(len(self.all), 20)
        for doc, line, info, _ in self.all:
            with self.subTest(f"{doc.name}:{line}"):
                self.assertIn((info[:1] or [""])[0], LANGUAGES)
                if info[:1] == ["sh"]:
                    self.assertLessEqual(set(info[1:]), SH_MARKS)
                else:
                    self.assertLessEqual(len(info), 1)

    def test_python_runs_and_prints_what_it_says(self) -> None:
        found = self.of("python")
        self.assertTrue(found)
        for doc, line, _, code in found:
            with self.subTest(f"{doc.name}:{line}"):
                r = self.run_in_scratch([sys.executable, "-c", code])
                self.assertEqual(r.returncode, 0, r.stderr)
                expect_output(self, code, r.stdout, "print(", "# ")
                self.assertEqual(os.listdir(self.scratch / "tmp"), [], "left in TMPDIR")

    def test_c_compiles_clean_runs_and_prints_what_it_says(self) -> None:
        found = self.of("c")
        self.assertTrue(found)
        cc = os.environ.get("CC", "cc")
        for doc, line, _, code in found:
            with self.subTest(f"{doc.name}:{line}"):
                # The README's shell lines build this as host.c.
                (self.scratch / "host.c").write_text(code)
                r = self.run_in_scratch([cc, "-std=c11", "-pedantic-errors", "-Wall", "-Wextra",
                                         "-Werror", "-Iinclude", "host.c", "-Lbuild-release",
                                         "-ltrovanel_native", f"-Wl,-rpath,{BUILD}", "-o",
                                         "c-snippet"])
                self.assertEqual(r.returncode, 0, r.stderr)
                r = self.run_in_scratch([str(self.scratch / "c-snippet")])
                self.assertEqual(r.returncode, 0, r.stderr)
                expect_output(self, code, r.stdout, "puts(", "/* ")

    def test_shell_runs_as_written(self) -> None:
        if not (self.scratch / "host.c").exists():
            self.test_c_compiles_clean_runs_and_prints_what_it_says()
        demo_help = subprocess.run([os.environ["TROVANEL_DEMO"], "--help"], capture_output=True,
                                   text=True).stdout
        ran = 0
        for doc, line, info, code in self.of("sh"):
            with self.subTest(f"{doc.name}:{line}"):
                r = self.run_in_scratch(["bash", "-n", "-c", code])
                self.assertEqual(r.returncode, 0, r.stderr)
                for script, args in re.findall(r"bash scripts/([\w-]+)([^\n#]*)", code):
                    self.assertTrue((SOURCE / "scripts" / script).is_file(), script)
                    if script == "demo":
                        for option in re.findall(r"(?<!\S)(--[\w-]+)", args):
                            self.assertIn(option, demo_help)
                if SH_MARKS & set(info):
                    continue
                r = self.run_in_scratch(["bash", "-euo", "pipefail", "-c", code])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                ran += 1
        self.assertGreater(ran, 0)

    def real_handshake(self) -> dict:
        bridge = os.environ["TROVANEL_BRIDGE"]
        words = subprocess.run([bridge, "--version"], capture_output=True, text=True).stdout.split()
        revision = words[words.index("helper-revision") + 1]
        r = subprocess.run([bridge, "--host", "local", "--helper-revision", revision],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        handshake: dict = json.loads(r.stdout.splitlines()[0])["result"]["handshake"]
        return handshake

    def test_json_parses_and_a_shown_handshake_is_the_bridges(self) -> None:
        found = self.of("json")
        self.assertTrue(found)
        real = self.real_handshake()
        shown = 0
        for doc, line, _, code in found:
            with self.subTest(f"{doc.name}:{line}"):
                # "{...}" stands for members left out.
                text = code.replace("{...}", "{}")
                try:
                    values = [json.loads(text)]
                except json.JSONDecodeError:
                    values = [json.loads(one) for one in filter(str.strip, text.splitlines())]
                for v in values:
                    result = v.get("result") if isinstance(v, dict) else None
                    handshake = result.get("handshake") if isinstance(result, dict) else None
                    if not handshake:
                        continue
                    shown += 1
                    # What a host copies from the example must be what the bridge says.
                    self.assertEqual(sorted(handshake), sorted(real))
                    for member in ("bridge_version", "helper_revision", "protocol_version",
                                   "capabilities"):
                        self.assertEqual(handshake[member], real[member], member)
        self.assertGreater(shown, 0)

    def test_cmake_configures_and_builds_against_an_install(self) -> None:
        found = self.of("cmake")
        self.assertTrue(found)
        prefix = os.environ.get("TROVANEL_PREFIX", "")
        if not Path(prefix, "lib/cmake/trovanel").is_dir():
            self.skipTest(f"no install at '{prefix}' (PackageTest.Install makes it)")
        for doc, line, _, code in found:
            with self.subTest(f"{doc.name}:{line}"):
                project = self.scratch / f"cmake-{line}"
                project.mkdir()
                shutil.copy(SOURCE / "examples" / "result_object.c", project / "host.c")
                (project / "CMakeLists.txt").write_text(
                    "cmake_minimum_required(VERSION 3.20)\nproject(snippet C)\n"
                    "add_executable(host host.c)\n" + code +
                    'if(NOT EXISTS "${TROVANEL_BRIDGE}")\n'
                    '  message(FATAL_ERROR "TROVANEL_BRIDGE: ${TROVANEL_BRIDGE}")\nendif()\n')
                r = self.run_in_scratch(["cmake", "-S", str(project), "-B", str(project / "b"),
                                         f"-DCMAKE_PREFIX_PATH={prefix}"])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                r = self.run_in_scratch(["cmake", "--build", str(project / "b")])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
