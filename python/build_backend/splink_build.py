"""A build backend for the libsplink Python package, standard library only.

It implements the hooks pip calls (PEP 517, and PEP 660 for editable
installs) for one pure-Python package: the wheel holds python/libsplink/ and
its metadata; the sdist holds what is needed to build that wheel again.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "libsplink"
SDIST_FILES = ["pyproject.toml", "README.md", "build_backend/splink_build.py"]


def _project() -> dict:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # before Python 3.11: the few plain strings we need
        section = text.split("[project]", 1)[1].split("\n[", 1)[0]
        return dict(re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', section, re.M))
    return tomllib.loads(text)["project"]


def _timestamp() -> tuple:
    # Reproducible archives: SOURCE_DATE_EPOCH when given, else a fixed date.
    seconds = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    return time.gmtime(max(seconds, 315532800))[:6]


def _metadata() -> str:
    project = _project()
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {project['name']}\n"
        f"Version: {project['version']}\n"
        f"Summary: {project['description']}\n"
        f"Requires-Python: {project['requires-python']}\n"
        "Description-Content-Type: text/markdown\n"
        f"\n{readme}"
    )


def _package_files() -> list:
    directory = ROOT / PACKAGE
    files = sorted(p for p in directory.iterdir() if p.suffix == ".py" or p.name == "py.typed")
    return [(f"{PACKAGE}/{p.name}", p.read_bytes()) for p in files]


def _dist_info(name: str, version: str) -> str:
    return f"{name}-{version}.dist-info"


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(directory: str, contents: list) -> str:
    project = _project()
    name, version = project["name"], project["version"]
    info = _dist_info(name, version)
    contents = contents + [
        (f"{info}/METADATA", _metadata().encode()),
        (
            f"{info}/WHEEL",
            b"Wheel-Version: 1.0\nGenerator: splink_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
        ),
        (f"{info}/top_level.txt", f"{PACKAGE}\n".encode()),
    ]
    record = "\n".join(_record_line(path, data) for path, data in contents)
    contents.append((f"{info}/RECORD", f"{record}\n{info}/RECORD,,\n".encode()))
    filename = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(Path(directory) / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents:
            entry = zipfile.ZipInfo(path, _timestamp())
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


# -- PEP 517 -------------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None) -> list:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list:
    return []


def get_requires_for_build_editable(config_settings=None) -> list:
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    # A .pth file puts this source tree on sys.path.
    return _write_wheel(wheel_directory, [(f"_{PACKAGE}_editable.pth", f"{ROOT}\n".encode())])


def build_sdist(sdist_directory, config_settings=None) -> str:
    project = _project()
    base = f"{project['name']}-{project['version']}"
    files = [(name, (ROOT / name).read_bytes()) for name in SDIST_FILES] + _package_files()
    files.append(("PKG-INFO", _metadata().encode()))
    filename = f"{base}.tar.gz"
    mtime = time.mktime(_timestamp() + (0, 0, -1))
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for name, data in sorted(files):
            entry = tarfile.TarInfo(f"{base}/{name}")
            entry.size, entry.mode, entry.mtime = len(data), 0o644, mtime
            sdist.addfile(entry, io.BytesIO(data))
    return filename
