"""A build backend made of the standard library alone, so that
``pip install ./python`` works on a machine with no network and no
setuptools or wheel: the package is pure Python and a wheel is a zip file
with a few metadata files. Given a built library (`--config-settings
library=PATH`, or $TROVANEL_WHEEL_LIBRARY), the wheel carries it and is
tagged for Linux on x86-64."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import zipfile
from pathlib import Path

NAME = "trovanel"
VERSION = "1.0.0"
_ROOT = Path(__file__).resolve().parent.parent
_DIST_INFO = f"{NAME}-{VERSION}.dist-info"
# The library a platform wheel carries, beside the package's modules, where
# the binding looks for it before the system's library path.
_CARRIED = "libtrovanel_native.so.1"
_SUMMARY = "Python binding of libtrovanel_native (ctypes, no dependencies)"


def _license_text() -> bytes:
    # The repository's LICENSE, one folder up; an sdist carries its own copy.
    for path in (_ROOT / "LICENSE", _ROOT.parent / "LICENSE"):
        if path.is_file():
            return path.read_bytes()
    raise FileNotFoundError("LICENSE not found beside python/ or in it")


def _metadata() -> str:
    description = (_ROOT / "README.md").read_text(encoding="utf-8")
    return f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: {_SUMMARY}
License: MIT
Classifier: License :: OSI Approved :: MIT License
Classifier: Operating System :: POSIX :: Linux
Classifier: Programming Language :: Python :: 3
Classifier: Typing :: Typed
Requires-Python: >=3.9
Description-Content-Type: text/markdown

{description}"""


def _carried_library(config_settings) -> "Path | None":
    """The library to carry: `--config-settings library=PATH` (pip 22.1 and
    later) or $TROVANEL_WHEEL_LIBRARY; None builds a pure wheel that finds
    the library at run time."""
    chosen = (config_settings or {}).get("library") or os.environ.get("TROVANEL_WHEEL_LIBRARY")
    if not chosen:
        return None
    path = Path(chosen).resolve()
    if not path.is_file():
        raise FileNotFoundError(f"the library to carry, {chosen}, is not a file")
    return path


def _wheel_text(tag: str) -> str:
    return f"""Wheel-Version: 1.0
Generator: trovanel_build {VERSION}
Root-Is-Purelib: {"true" if tag.endswith("-any") else "false"}
Tag: {tag}
"""


def _package_files():
    for path in sorted((_ROOT / NAME).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix in (".py", ".typed"):
            yield path.relative_to(_ROOT).as_posix(), path.read_bytes()


def _write_wheel(wheel_directory: str, files, tag: str = "py3-none-any") -> str:
    name = f"{NAME}-{VERSION}-{tag}.whl"
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, data in files:
            whl.writestr(arcname, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            records.append(f"{arcname},sha256={digest.decode()},{len(data)}")
        records.append(f"{_DIST_INFO}/RECORD,,")
        whl.writestr(f"{_DIST_INFO}/RECORD", "\n".join(records) + "\n")
    return name


def _metadata_files(tag: str = "py3-none-any"):
    return [(f"{_DIST_INFO}/METADATA", _metadata().encode()),
            (f"{_DIST_INFO}/LICENSE", _license_text()),
            (f"{_DIST_INFO}/WHEEL", _wheel_text(tag).encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = list(_package_files())
    library = _carried_library(config_settings)
    if library is None:
        return _write_wheel(wheel_directory, files + _metadata_files())
    # The library is built for Linux on x86-64 with this machine's glibc:
    # the wheel says the platform, not a manylinux promise it cannot check.
    tag = "py3-none-linux_x86_64"
    files.append((f"{NAME}/{_CARRIED}", library.read_bytes()))
    return _write_wheel(wheel_directory, files + _metadata_files(tag), tag)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file puts the source folder on sys.path: edits take effect at once.
    pth = (str(_ROOT) + "\n").encode()
    return _write_wheel(wheel_directory, [(f"_{NAME}_editable.pth", pth)] + _metadata_files())


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for rel in ["pyproject.toml", "README.md", "build_backend/trovanel_build.py"] + [
                arcname for arcname, _ in _package_files()]:
            sdist.add(_ROOT / rel, arcname=f"{base}/{rel}")
        for rel, data in (("LICENSE", _license_text()), ("PKG-INFO", _metadata().encode())):
            info = tarfile.TarInfo(f"{base}/{rel}")
            info.size = len(data)
            info.mode = 0o644
            sdist.addfile(info, io.BytesIO(data))
    return name
