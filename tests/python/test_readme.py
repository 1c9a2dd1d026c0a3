"""The Python examples of the README and of docs/python.md run on simulated wheels.

A block is the first ```python block after its marker line (`<!-- example: python -->`,
`<!-- example: python-asyncio -->`). Until the README carries one, the guide's copy is run
alone.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, child_env, dev_stderr, run_python

MARKER = "<!-- example: python -->"
ASYNCIO_MARKER = "<!-- example: python-asyncio -->"
GUIDE = SOURCE_DIR / "docs" / "python.md"


def example(document: Path, marker: str = MARKER) -> str | None:
    """The example block after `marker` in `document`, or None when it has no such marker."""
    text = document.read_text()
    if marker not in text:
        return None
    block = re.match(r"\s*```python\n(.*?)```", text.split(marker, 1)[1], re.S)
    assert block is not None, f"{document}: no ```python block follows {marker}"
    return block.group(1)


DOCUMENTS = [d for d in (SOURCE_DIR / "README.md", GUIDE) if example(d) is not None]


@pytest.mark.parametrize("document", DOCUMENTS, ids=[d.name for d in DOCUMENTS])
@pytest.mark.parametrize(
    ("wheels", "expected"),
    [
        ("serial=W1,travel=20", "at 3 FilterA3\n"),
        ("serial=W1,travel=20,filter-names.A=L/R/G/B/Ha", "at 3 G\n"),
        ("", "no wheel found\n"),
        ("serial=W1,bad-ack", "wheel W1: moving to 3: the wheel did not acknowledge the move (move_tavo -8)\n"),
    ],
    ids=["arrives", "named-filters", "no-wheel", "bad-ack"],
)
def test_example_runs(document: Path, wheels: str, expected: str) -> None:
    code = example(document)
    assert code is not None
    result = run_python(code, child_env(TAVO_SIM=wheels))
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, "")


@pytest.mark.parametrize(
    ("wheels", "expected"),
    [("serial=W1", "at 3\nhome at 1\n"), ("", "no wheel found\n")],
    ids=["arrives", "no-wheel"],
)
def test_asyncio_example_runs_in_development_mode(wheels: str, expected: str) -> None:
    code = example(GUIDE, ASYNCIO_MARKER)
    assert code is not None, f"{GUIDE} has no {ASYNCIO_MARKER} block"
    result = run_python(code, child_env(TAVO_SIM=wheels), dev=True)
    assert (result.returncode, result.stdout, dev_stderr(result)) == (0, expected, "")
