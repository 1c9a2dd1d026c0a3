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


BACKEND = SOURCE_DIR / "python" / "build_backend" / "tavo_build.py"


def copy_source(tmp_path: Path) -> Path:
    # From a copy, so that nothing a build leaves behind lands in the source tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns("__pycache__"))
    return source


def pip_install(tmp_path: Path) -> Path:
    source = copy_source(tmp_path)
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
        [mypy, "--strict", "--cache-dir", str(tmp_path), str(PACKAGE_SRC / "tavo"), str(BACKEND), *tests],
        capture_output=True, text=True, timeout=170, env=child_env(MYPYPATH=str(PACKAGE_SRC)),
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


def venv_env(**changes: str | None) -> dict[str, str]:
    # Nothing of this tree on the path, no pip configuration, no network: the venv alone.
    return child_env(PYTHONPATH=None, PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", http_proxy="http://0.0.0.0:9",
                     https_proxy="http://0.0.0.0:9", **changes)  # fmt: skip


@pytest.mark.parametrize(
    ("venv_flags", "pip_flags", "from_sdist"),
    [
        ([], [], False),
        ([], ["--no-build-isolation"], False),  # the backend from the venv's own standard library
        (["--system-site-packages"], ["--no-build-isolation"], False),
        ([], [], True),
    ],
    ids=["fresh-venv", "fresh-venv-no-build-isolation", "system-site-packages", "from-sdist"],
)
def test_pip_installs_offline_into_a_fresh_venv(
    tmp_path: Path, venv_flags: list[str], pip_flags: list[str], from_sdist: bool
) -> None:
    source = copy_source(tmp_path)
    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", *venv_flags, str(venv)], check=True, timeout=120, env=venv_env())
    python = str(venv / "bin" / "python")
    target = str(source)
    if from_sdist:
        built = subprocess.run(
            [PYTHON, "-c", "import sys, tavo_build; print(tavo_build.build_sdist(sys.argv[1]))", str(tmp_path)],
            check=True, timeout=60, capture_output=True, text=True, cwd=source / "build_backend", env=venv_env(),
        )  # fmt: skip
        target = str(tmp_path / built.stdout.strip())
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check", *pip_flags,
         target],
        capture_output=True, text=True, timeout=180, env=venv_env(),
    )  # fmt: skip
    assert install.returncode == 0, install.stdout + install.stderr
    probe = "import tavo, tavo.aio; print(tavo.__file__); print([w.serial_number for w in tavo.list_wheels()])"
    result = subprocess.run(
        [python, "-c", probe], capture_output=True, text=True, timeout=60, env=venv_env(TAVO_SIM="serial=V1"),
        cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        capture_output=True, text=True, timeout=60, check=True, env=venv_env(),
    ).stdout.strip()  # fmt: skip
    assert result.stdout.split("\n")[:2] == [str(Path(site) / "tavo" / "__init__.py"), "['V1']"]
    files = subprocess.run(
        [python, "-m", "pip", "show", "--files", "tavo"], capture_output=True, text=True, timeout=60, env=venv_env()
    ).stdout
    assert all(f"tavo/{name}" in files for name in PACKAGE_FILES)
