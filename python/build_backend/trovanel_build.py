"""A build backend made of the standard library alone, so that
``pip install ./python`` works on a machine with no network and no
setuptools or wheel: the package is pure Python and a wheel is a zip file
with three metadata files."""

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
_TAG = "py3-none-any"
_DIST_INFO = f"{NAME}-{VERSION}.dist-info"

_METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Python binding of libtrovanel_native (ctypes, no dependencies)
Requires-Python: >=3.9
"""
_WHEEL = f"""Wheel-Version: 1.0
Generator: trovanel_build {VERSION}
Root-Is-Purelib: true
Tag: {_TAG}
"""


def _package_files():
    for path in sorted((_ROOT / NAME).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix in (".py", ".typed"):
            yield path.relative_to(_ROOT).as_posix(), path.read_bytes()


def _write_wheel(wheel_directory: str, files) -> str:
    name = f"{NAME}-{VERSION}-{_TAG}.whl"
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, data in files:
            whl.writestr(arcname, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            records.append(f"{arcname},sha256={digest.decode()},{len(data)}")
        records.append(f"{_DIST_INFO}/RECORD,,")
        whl.writestr(f"{_DIST_INFO}/RECORD", "\n".join(records) + "\n")
    return name


def _metadata_files():
    return [(f"{_DIST_INFO}/METADATA", _METADATA.encode()),
            (f"{_DIST_INFO}/WHEEL", _WHEEL.encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, list(_package_files()) + _metadata_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file puts the source folder on sys.path: edits take effect at once.
    pth = (str(_ROOT) + "\n").encode()
    return _write_wheel(wheel_directory, [(f"_{NAME}_editable.pth", pth)] + _metadata_files())


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for rel in ["pyproject.toml", "build_backend/trovanel_build.py"] + [
                arcname for arcname, _ in _package_files()]:
            sdist.add(_ROOT / rel, arcname=f"{base}/{rel}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(_METADATA.encode())
        sdist.addfile(info, io.BytesIO(_METADATA.encode()))
    return name
