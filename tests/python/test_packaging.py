"""The package as it is installed (pip offline, CMake's python component), and its types."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import Callable

import pytest

import tavo
from conftest import BUILD_DIR, PACKAGE_SRC, PYTHON, SOURCE_DIR, child_env, run_python

PACKAGE_FILES = sorted(p.name for p in (PACKAGE_SRC / "tavo").iterdir() if p.suffix == ".py" or p.name == "py.typed")


def pip_install(tmp_path: Path) -> Path:
    # From a copy: a build writes build/ and *.egg-info beside the sources.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = tmp_path / "site"
    subprocess.run(
        [PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "--no-cache-dir",
         "--disable-pip-version-check", "--no-compile", "--quiet", "--target", str(target), str(source)],
        check=True, timeout=120, env=child_env(PIP_CONFIG_FILE=os.devnull),
    )  # fmt: skip
    return target


def cmake_install(tmp_path: Path) -> Path:
    if not (BUILD_DIR / "cmake_install.cmake").exists():
        pytest.skip(f"no configured build tree at {BUILD_DIR}")
    subprocess.run(
        ["cmake", "--install", str(BUILD_DIR), "--component", "python", "--prefix", str(tmp_path)],
        check=True, timeout=60, capture_output=True,
    )  # fmt: skip
    # The folder follows the prefix (sysconfig's purelib): found where the files went.
    return next(tmp_path.rglob("tavo/__init__.py")).parent.parent


@pytest.mark.parametrize("install", [pip_install, cmake_install], ids=["pip", "cmake"])
def test_installed_package_works(tmp_path: Path, install: Callable[[Path], Path]) -> None:
    site = install(tmp_path)
    assert sorted(p.name for p in (site / "tavo").iterdir()) == PACKAGE_FILES
    probe = "import tavo; print(tavo.__file__, tavo.__version__, [w.serial_number for w in tavo.list_wheels()])"
    result = run_python(probe, child_env(PYTHONPATH=str(site), TAVO_SIM="serial=P1"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(site / "tavo" / "__init__.py"), tavo.__version__, "['P1']"]


def test_mypy_strict(tmp_path: Path) -> None:
    mypy = os.environ.get("TAVO_MYPY") or "/usr/bin/mypy"
    if not Path(mypy).exists():
        pytest.skip("Debian's mypy is not installed")
    tests = sorted(str(p) for p in Path(__file__).parent.glob("*.py"))
    result = subprocess.run(
        [mypy, "--strict", "--cache-dir", str(tmp_path), str(PACKAGE_SRC / "tavo"), *tests],
        capture_output=True, text=True, timeout=170, env=child_env(MYPYPATH=str(PACKAGE_SRC)),
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout
