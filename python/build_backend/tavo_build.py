"""The package's own PEP 517 build backend: a pure-Python wheel made with the standard
library alone.

pip can then install the package offline into any environment, a fresh virtual
environment included, with or without build isolation: the build needs no setuptools,
no `wheel` and nothing from the network. Metadata comes from pyproject.toml's [project]
table; the version from `__version__` in src/tavo/__init__.py. Set SOURCE_DATE_EPOCH
for other timestamps than 1980-01-01 in the archives.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Any

if sys.version_info >= (3, 11):
    import tomllib
else:  # before 3.11, the same parser as a package of its own
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "tavo"
SOURCES = ROOT / "src" / PACKAGE
TAG = "py3-none-any"


def _project() -> dict[str, Any]:
    project: dict[str, Any] = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    return project


def _version() -> str:
    found = re.search(r'^__version__ = "([^"]+)"$', (SOURCES / "__init__.py").read_text(), re.M)
    if found is None:
        raise RuntimeError(f"no __version__ in {SOURCES / '__init__.py'}")
    return found.group(1)


def _package_files() -> list[Path]:
    return sorted(p for p in SOURCES.iterdir() if p.suffix == ".py" or p.name == "py.typed")


def _metadata() -> str:
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {_version()}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    text = ""
    if "readme" in project:
        lines.append("Description-Content-Type: text/markdown")
        text = "\n" + (ROOT / project["readme"]).read_text()
    return "\n".join(lines) + "\n" + text


def _epoch() -> int:
    # 1980-01-01 by default, and at the earliest: a zip archive has no earlier dates.
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "0")), 315532800)


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _dist_info() -> str:
    return f"{PACKAGE}-{_version()}.dist-info"


def _dist_info_files() -> dict[str, bytes]:
    wheel = f"Wheel-Version: 1.0\nGenerator: tavo_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    return {"METADATA": _metadata().encode(), "WHEEL": wheel.encode(), "top_level.txt": f"{PACKAGE}\n".encode()}


# ---- the hooks ---------------------------------------------------------------------


def get_requires_for_build_wheel(config_settings: dict[str, Any] | None = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: dict[str, Any] | None = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: dict[str, Any] | None = None) -> str:
    folder = Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files().items():
        (folder / name).write_bytes(data)
    return folder.name


def build_wheel(
    wheel_directory: str, config_settings: dict[str, Any] | None = None, metadata_directory: str | None = None
) -> str:
    name = f"{PACKAGE}-{_version()}-{TAG}.whl"
    entries = [(f"{PACKAGE}/{p.name}", p.read_bytes()) for p in _package_files()]
    entries += [(f"{_dist_info()}/{n}", data) for n, data in _dist_info_files().items()]
    record = "\n".join([_record_line(n, data) for n, data in entries] + [f"{_dist_info()}/RECORD,,"]) + "\n"
    entries.append((f"{_dist_info()}/RECORD", record.encode()))
    with zipfile.ZipFile(Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in entries:
            info = zipfile.ZipInfo(entry, time.gmtime(_epoch())[:6])
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return name


def build_sdist(sdist_directory: str, config_settings: dict[str, Any] | None = None) -> str:
    base = f"{PACKAGE}-{_version()}"
    files = [ROOT / "pyproject.toml", ROOT / "README.md", Path(__file__).resolve(), *_package_files()]
    with tarfile.open(Path(sdist_directory) / f"{base}.tar.gz", "w:gz", format=tarfile.PAX_FORMAT) as archive:
        members = [(f"{base}/{f.relative_to(ROOT).as_posix()}", f.read_bytes()) for f in files]
        members.append((f"{base}/PKG-INFO", _metadata().encode()))
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), 0o644, _epoch()
            archive.addfile(info, io.BytesIO(data))
    return f"{base}.tar.gz"
