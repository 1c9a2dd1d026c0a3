"""The ctypes declarations against include/tavo.h, compiled on this machine."""

from __future__ import annotations

import ctypes
import os
import re
import subprocess
from pathlib import Path

import pytest

import tavo
from conftest import SOURCE_DIR
from tavo import _native

HEADER = (SOURCE_DIR / "include" / "tavo.h").read_text()

# The kind of each field as C's _Generic sees it (arrays decay to pointers).
C_KINDS = """
#define KIND(x) _Generic((x), uint16_t: "u16", int16_t: "i16", unsigned char: "u8", \\
    wchar_t *: "wstr", char *: "chars", default: "pointer")
"""


def _kind(ctype: object) -> str:
    kinds: dict[object, str] = {
        ctypes.c_uint16: "u16",
        ctypes.c_int16: "i16",
        ctypes.c_ubyte: "u8",
        ctypes.c_wchar_p: "wstr",
    }
    if ctype in kinds:
        return kinds[ctype]
    if isinstance(ctype, type) and issubclass(ctype, ctypes.Array) and getattr(ctype, "_type_", None) is ctypes.c_char:
        return "chars"
    return "pointer"


def header_records() -> dict[str, list[str]]:
    """Each record of the header with its field names, in order."""
    records = {}
    for name, body in re.findall(r"typedef struct (\w+) \{(.*?)\} \1;", HEADER, re.S):
        body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
        records[name] = re.findall(r"(\w+)(?:\[\d+\])?;", body)
    return records


def compiled_layout(tmp_path: Path, records: dict[str, list[str]]) -> list[str]:
    """Lines `record size`, `record.field offset size kind`, printed by the C compiler's build."""
    lines = ["#include <stdio.h>", "#include <tavo.h>", C_KINDS, "int main(void) {"]
    for record, fields in records.items():
        lines.append(f'printf("{record} %zu\\n", sizeof({record}));')
        for f in fields:
            lines.append(
                f'printf("{record}.{f} %zu %zu %s\\n", offsetof({record}, {f}),'
                f" sizeof((({record} *)0)->{f}), KIND((({record}){{0}}).{f}));"
            )
    lines += ["return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    program = tmp_path / "layout"
    compiler = os.environ.get("CC", "cc")
    subprocess.run(
        [compiler, "-std=c11", "-Wall", "-Werror", "-I", str(SOURCE_DIR / "include"), str(source), "-o", str(program)],
        check=True,
        timeout=60,
    )
    return subprocess.run([str(program)], capture_output=True, text=True, check=True, timeout=10).stdout.splitlines()


def test_records_match_the_header(tmp_path: Path) -> None:
    records = header_records()
    assert set(records) == set(_native.RECORDS)
    declared = []
    for record, structure in _native.RECORDS.items():
        declared.append(f"{record} {ctypes.sizeof(structure)}")
        for name, ctype, *_ in structure._fields_:
            field = getattr(structure, name)
            declared.append(f"{record}.{name} {field.offset} {field.size} {_kind(ctype)}")
    assert declared == compiled_layout(tmp_path, records)


def test_functions_and_their_codes_match_the_header() -> None:
    # Each function with the negative codes its comment's table lists.
    documented: dict[str, set[int]] = {}
    for comment, name in re.findall(r"/\*((?:(?!\*/).)*)\*/\s*TAVO_API[^(]*?(\w+)\(", HEADER, re.S):
        documented[name] = {int(code) for code in re.findall(r"^ \*\s+(-\d+)\s{2,}", comment, re.M)}
    assert set(documented) == set(_native.PROTOTYPES)
    assert {name: codes for name, codes in documented.items() if codes} == {
        name: set(words) for name, words in _native.STEPS.items()
    }


@pytest.mark.parametrize(
    ("macro", "value"),
    [
        ("TAVO_VENDOR_ID", _native.VENDOR_ID),
        ("TAVO_PRODUCT_ID", _native.PRODUCT_ID),
        ("TAVO_WHEEL_NAME_SLOTS", _native.WHEEL_NAME_SLOTS),
        ("TAVO_FILTER_NAME_SLOTS", _native.FILTER_NAME_SLOTS),
        ("TAVO_VERSION_MAJOR", int(tavo.__version__.split(".")[0])),
        ("TAVO_VERSION_MINOR", int(tavo.__version__.split(".")[1])),
        ("TAVO_VERSION_PATCH", int(tavo.__version__.split(".")[2])),
    ],
)
def test_constants_match_the_header(macro: str, value: int) -> None:
    found = re.search(rf"^#define {macro} (\w+)$", HEADER, re.M)
    assert found is not None and int(found.group(1), 0) == value
